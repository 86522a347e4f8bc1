#include "daemon/browser.h"

#include "daemon/backend.h"

namespace qo::daemon {

rpc::Interceptor AccountHeader(std::string account, std::string env) {
  return [account = std::move(account),
          env = std::move(env)](http::Headers& headers) {
    if (!account.empty()) headers.Set("QO-Account", account);
    headers.Set("QO-Env", env);
  };
}

Browser NewBrowser(std::shared_ptr<http::RequestSender> sender,
                   std::string account, std::string env) {
  rpc::ClientOptions options;
  options.interceptors.push_back(
      AccountHeader(std::move(account), std::move(env)));
  return Browser(
      svc::NewOrgServiceClient(sender, kProxyBaseURL, options),
      svc::NewVaultCatalogServiceClient(sender, kProxyBaseURL, options),
      svc::NewVaultBrowseServiceClient(sender, kProxyBaseURL, options));
}

Result<Browser> BrowserOf(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_ASSIGN_OR_RETURN(Client * backend, Local(inv));
  return NewBrowser(backend->HTTP(), inv.account, std::move(env));
}

}  // namespace qo::daemon
