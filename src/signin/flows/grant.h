// The device-code sign-in (for a computer without a browser), and the
// refresh and revocation of a person's session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/authn.h"
#include "frame/http.h"
#include "signin/flows/call.h"

namespace qo::signin {

// What the person is shown: the code to enter and where.
struct Code {
  std::string user_code;
  std::string verification_uri;
  Time expires_at;
};

class Grant {
 public:
  std::string server_url;
  std::shared_ptr<http::RequestSender> http;
  std::shared_ptr<authn::Prover> signer;  // required
  Device device;
  NowFunc now;  // empty: the system clock
  // Empty: a real timer that ends early with the context.
  std::function<Status(const Context&, Duration)> sleep;

  // Asks for a device code, calls `show` once with it, then polls one
  // interval apart until the person approves or denies, the code expires or
  // `ctx` ends.
  using ShowFunc = std::function<void(const Code&)>;
  Result<Tokens> Run(const Context& ctx, const ShowFunc& show) const;
};

// How long one attempt of a refresh, and a revocation, may take.
inline constexpr Duration kAttemptTimeout = std::chrono::seconds(30);

// Trades the refresh token for a new session. An answer "invalid_grant"
// matches kErrRefreshRefused; a call that got no answer is tried once more.
Result<Tokens> Refresh(const Context& ctx,
                       std::shared_ptr<http::RequestSender> http,
                       std::string_view server_url,
                       std::shared_ptr<authn::Prover> signer,
                       std::string_view refresh_token,
                       Duration attempt_timeout = kAttemptTimeout);

// Ends the sign-in on the server; a refresh token the server no longer
// knows counts as ended. Bounded by `timeout`, so that a server that never
// answers cannot hold up signing out.
Status Revoke(const Context& ctx, std::shared_ptr<http::RequestSender> http,
              std::string_view server_url,
              std::shared_ptr<authn::Prover> signer,
              std::string_view refresh_token,
              Duration timeout = kAttemptTimeout);

}  // namespace qo::signin
