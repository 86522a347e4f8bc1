// Workload-identity bindings: a service account proven by a token that the
// workload's own platform issued (a CI system's OIDC token, a cloud identity
// token, a token from a file or a variable), traded under the token-exchange
// grant of RFC 8693; and the sources of such provider tokens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"
#include "signin/authn/credential.h"

namespace qo::authn {

inline constexpr std::string_view kTokenExchangeGrant =
    "urn:ietf:params:oauth:grant-type:token-exchange";
inline constexpr std::string_view kJWTTokenType =
    "urn:ietf:params:oauth:token-type:jwt";

// A provider token for an audience (a source may ignore the audience).
using TokenSource =
    std::function<Result<std::string>(const Context& ctx, std::string_view audience)>;
// An environment lookup: the variable's value, empty when unset.
using Getenv = std::function<std::string(std::string_view)>;

class Binding final : public Credential {
 public:
  Binding(std::string service_account, TokenSource tokens, std::string audience = {})
      : service_account_(std::move(service_account)),
        tokens_(std::move(tokens)),
        audience_(std::move(audience)) {}

  // {grant_type: token exchange, subject_token: a fresh provider token,
  // trimmed; subject_token_type: JWT; service_account}. The provider is asked
  // for `audience`, or for the issuer when it is empty.
  Result<FormValues> Form(const Context& ctx, std::string_view issuer,
                          bool renew) override;

  const std::string& ServiceAccount() const { return service_account_; }
  const std::string& Audience() const { return audience_; }

 private:
  std::string service_account_;
  TokenSource tokens_;
  std::string audience_;
};

// The CI systems: "github-actions", "gitlab", "circleci", "hcp-terraform".
// Detect gives the one the command runs in, or empty.
std::string Detect(const Getenv& getenv);

// The token source of a named CI system. `client` may be null (the GitHub
// source then makes its own); `gitlab_variable` names GitLab's token.
Result<TokenSource> CI(std::string_view name, const Getenv& getenv,
                       std::shared_ptr<http::RequestSender> client,
                       std::string_view gitlab_variable);

struct Detected {
  TokenSource tokens;
  std::string name;
};
// CI of the detected system; "no CI system found to give a provider token".
Result<Detected> Auto(const Getenv& getenv, std::shared_ptr<http::RequestSender> client,
                      std::string_view gitlab_variable);

// GitHub Actions' OIDC token service, from ACTIONS_ID_TOKEN_REQUEST_URL and
// ACTIONS_ID_TOKEN_REQUEST_TOKEN (read now). Without a client it uses its own
// (system roots, 30 seconds per request, no redirects).
Result<TokenSource> GitHubActionsToken(const Getenv& getenv,
                                       std::shared_ptr<http::RequestSender> client);

// "circleci run oidc get --v2 --aud <audience>", from PATH, 30 seconds.
Result<std::string> CircleCIToken(const Context& ctx, std::string_view audience);

// The variable's value, read on every call.
TokenSource EnvVar(Getenv getenv, std::string name);
// The file's content, read on every call.
TokenSource File(std::string path);

}  // namespace qo::authn
