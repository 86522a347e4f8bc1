// The service clients of a command: the organisation, vault catalogue and
// vault browse clients, built on the backend's HTTP sender at
// "http://qo-daemon". The backend forwards their calls to the service for
// the account that the proxy headers name.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "frame/http.h"
#include "frame/invocation.h"
#include "rpc/client.h"
#include "svc/orgsvc.h"
#include "svc/vault.h"

namespace qo::daemon {

// The base URL of every call forwarded by the backend.
inline constexpr std::string_view kProxyBaseURL = "http://qo-daemon";

// Sets "QO-Account" to `account` when it is not empty and "QO-Env" to `env`
// always, each replacing any earlier value.
rpc::Interceptor AccountHeader(std::string account, std::string env);

// The three clients over one backend.
class Browser {
 public:
  Browser(svc::OrgServiceClient orgs, svc::VaultCatalogServiceClient catalog,
          svc::VaultBrowseServiceClient browse)
      : orgs_(std::move(orgs)),
        catalog_(std::move(catalog)),
        browse_(std::move(browse)) {}

  const svc::OrgServiceClient& Orgs() const { return orgs_; }
  const svc::VaultCatalogServiceClient& Catalog() const { return catalog_; }
  const svc::VaultBrowseServiceClient& Browse() const { return browse_; }

 private:
  svc::OrgServiceClient orgs_;
  svc::VaultCatalogServiceClient catalog_;
  svc::VaultBrowseServiceClient browse_;
};

// The clients on `sender` at kProxyBaseURL with the proxy headers of
// `account` (the --account value, verbatim) and `env`.
Browser NewBrowser(std::shared_ptr<http::RequestSender> sender,
                   std::string account, std::string env);

// A fresh Browser over the command's backend (Local). Fails only when the
// environment name is not a known one or the backend cannot be had.
Result<Browser> BrowserOf(frame::Invocation& inv);

}  // namespace qo::daemon
