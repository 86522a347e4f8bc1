// The token chain: a credential (a person's session, a service-account key
// or a workload binding) becomes a short-lived service token through two
// exchanges, "/authn/exchange" (credential -> identity token) and
// "/servicetoken/exchange" (identity token -> service token). The token is
// cached until 2 minutes before it expires, and one exchange runs at a time.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/form.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/authn.h"
#include "frame/http.h"
#include "signin/authn/credential.h"

namespace qo::authn {

inline constexpr Sentinel kErrCredentialRefused{
    "the server refused the credential"};

// A refused exchange, found with As<ExchangeError> through any wrapping.
struct ExchangeError {
  int status = 0;
  std::string code;         // the OAuth error, may be empty
  std::string description;  // error_description, else message

  // "the server refused the token exchange: %s (%s)" (description, code),
  // "the server refused the token exchange (%s)", "the server refused the
  // token exchange: HTTP %d".
  std::string Text() const;
  Error ToError() const;
};

// The lower-case "scheme://host[:port]" of a URL: "parsing the server URL:
// %w", "the server URL %q has no scheme or host".
Result<std::string> Audience(std::string_view url);

class Source : public Tokens {
 public:
  std::string identity_url;  // the authentication service
  std::string audience_url;  // the API server
  std::string organization;  // sent with the identity exchange when set
  std::shared_ptr<http::RequestSender> http;  // plain; required
  std::shared_ptr<Prover> signer;
  std::shared_ptr<Credential> credential;
  std::function<Time()> now;  // empty: the system clock
  // Each attempt, both exchanges included.
  Duration attempt_timeout = std::chrono::seconds(30);

  // A cached token while it has more than 2 minutes left, else a new one.
  // Waiting for another caller's exchange ends with `ctx`.
  Result<std::string> Token(const Context& ctx) override;
  // Forgets the cached token if it is this one.
  void Invalidate(std::string_view token) override;

 private:
  struct Issued {
    std::string token;
    int64_t expires_in = 0;
  };
  Result<Issued> Attempt(const Context& ctx, bool renew);
  Result<Issued> Exchange(const Context& ctx, form::Values form);
  Result<Issued> Post(const Context& ctx, const std::string& endpoint,
                      const form::Values& form);
  Time Now() const;

  // The one-slot semaphore: holding it means checking the cache and, when
  // needed, exchanging.
  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  bool slot_held_ = false;
  // Guards token_ and expires_, never held across the network.
  std::mutex mu_;
  std::string token_;
  Time expires_;
};

}  // namespace qo::authn
