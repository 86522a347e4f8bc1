// Person sign-in: a fresh DPoP key, the browser or device-code flow at the
// environment's server, the account record and device identity, and the
// end of the previous sign-in of the same account.

#include "base/strings.h"
#include "daemon/inprocess.h"
#include "engine/engine.h"

namespace qo::engine {

Result<std::string> CheckServerURL(std::string_view raw) {
  auto refuse = [&] {
    return Fail(Errorf("the server URL {}: want https://host[:port]", Q(raw)));
  };
  std::string_view trimmed = raw;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  Result<http::URL> url = http::ParseURL(trimmed);
  if (!url) return refuse();
  if (url->scheme != "https" || url->host.empty() || url->host[0] == ':' ||
      !url->opaque.empty() || !url->raw_query.empty() ||
      (!url->path.empty() && url->path != "/")) {
    return refuse();
  }
  // "?" with nothing after it leaves no query but is still a query.
  if (trimmed.find('?') != std::string_view::npos &&
      trimmed.find('#') > trimmed.find('?')) {
    return refuse();
  }
  return "https://" + url->host;
}

Result<v1::Account> Engine::SignIn(const Context&, const v1::SignInRequest&,
                                   const ShowStep&) {
  return Fail(Error::Rpc(Code::kUnimplemented,
                         std::string(daemon::kEngineMissing)));
}

}  // namespace qo::engine
