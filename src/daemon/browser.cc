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

Result<ProxyRoad> ProxyRoadOf(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_ASSIGN_OR_RETURN(Client * backend, Local(inv));
  ProxyRoad road;
  road.sender = backend->HTTP();
  road.options.interceptors.push_back(AccountHeader(inv.account, env));
  return road;
}

}  // namespace qo::daemon
