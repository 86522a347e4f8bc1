#include "signin/authn/aws.h"

#include <chrono>

namespace qo::authn {

Result<std::shared_ptr<IdentityTokenClient>> NewIdentityTokenClient(const Context&) {
  return Failf("loading the AWS configuration: this release has no AWS client");
}

TokenSource IdentityTokens(std::shared_ptr<IdentityTokenClient> client) {
  return [client = std::move(client)](const Context& ctx,
                                      std::string_view audience) -> Result<std::string> {
    auto answer = client->GetWebIdentityToken(ctx, audience, "ES384", std::chrono::seconds(60));
    if (!answer) return Fail(Wrap(std::move(answer).error(), "sts:GetWebIdentityToken"));
    if (!*answer || (*answer)->empty()) {
      return Failf("sts:GetWebIdentityToken answered with no token");
    }
    return std::move(**answer);
  };
}

}  // namespace qo::authn
