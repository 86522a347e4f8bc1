// The browser sign-in: an authorization-code flow with PKCE (S256), a pushed
// authorization request, a loopback redirect to 127.0.0.1, the issuer check
// of the answer and a DPoP-bound code exchange.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "crypto/random.h"
#include "frame/authn.h"
#include "frame/http.h"
#include "signin/flows/call.h"

namespace qo::signin {

class Browser {
 public:
  std::string server_url;
  std::shared_ptr<http::RequestSender> http;  // the environment's plain client
  std::shared_ptr<authn::Prover> signer;      // the new account's key; required
  Device device;
  NowFunc now;  // empty: the system clock
  // When set, gives a listening TCP socket to serve instead of a new one on
  // 127.0.0.1:0; the run owns and closes it.
  std::function<Result<int>()> listen;
  // Empty: the system's random source.
  crypto::RandomFill random;

  // Pushes the request, calls `show` once with the authorize URL and the
  // deadline, and waits for the browser's callback, the deadline or the
  // end of `ctx`. The listener is closed on every way out.
  using ShowFunc = std::function<void(const std::string& url, Time deadline)>;
  Result<Tokens> Run(const Context& ctx, const ShowFunc& show) const;
};

// The wait for the person: `expires_in` seconds, but 10 minutes when that is
// zero, negative or longer.
Duration BrowserWait(int64_t expires_in);

}  // namespace qo::signin
