// The AWS workload-identity token source: the STS operation
// GetWebIdentityToken behind a one-call interface, so that the binding does
// not depend on the AWS client itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "signin/authn/workload.h"

namespace qo::authn {

class IdentityTokenClient {
 public:
  virtual ~IdentityTokenClient() = default;
  // The token of the answer; nullopt when the answer has none.
  virtual Result<std::optional<std::string>> GetWebIdentityToken(
      const Context& ctx, std::string_view audience,
      std::string_view signing_algorithm, Duration duration) = 0;
};

// The STS client for web-identity tokens over the machine's standard AWS
// configuration: "loading the AWS configuration: %w", "no AWS region: set
// AWS_REGION".
Result<std::shared_ptr<IdentityTokenClient>> NewIdentityTokenClient(const Context& ctx);

// Tokens for one audience each, signed with ES384 and valid for 60 seconds.
TokenSource IdentityTokens(std::shared_ptr<IdentityTokenClient> client);

}  // namespace qo::authn
