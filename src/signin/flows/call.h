// What the sign-in flows share: the device description, the one way of
// calling an authentication endpoint (a form POST with a DPoP proof and a
// JSON answer), token answers, the session token's claims, and the errors
// that callers match.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/form.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/authn.h"
#include "frame/http.h"
#include "signin/flows/json_fields.h"

namespace qo::signin {

inline constexpr Sentinel kErrDenied{"the sign-in was denied"};
inline constexpr Sentinel kErrExpired{
    "the sign-in expired before anyone approved it"};
inline constexpr Sentinel kErrRefreshRefused{
    "the server refused the refresh token"};

// The OAuth client identifier of this program.
inline constexpr std::string_view kClientID = "qo";

// The most of an answer's body that is read.
inline constexpr size_t kMaxAnswerBytes = 1 << 20;

// What a sign-in tells the service about this computer.
struct Device {
  std::string name;      // form field device_name
  std::string platform;  // form field platform, "linux/amd64"
};

// A session and its refresh token, prefixes included, with the expiries of
// their JWTs.
struct Tokens {
  std::string session;
  Time session_expires;
  std::string refresh;
  Time refresh_expires;
};

// The unchecked payload members of a session token.
struct Claims {
  std::string subject;   // sub
  std::string email;     // email
  std::string user_qor;  // user_qor
  int64_t expiry = 0;    // exp, seconds since the Unix epoch
};

// An injected clock; empty means the system clock.
using NowFunc = std::function<Time()>;
Time Now(const NowFunc& now);

// The answer of the token endpoints; every member optional.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  std::string error;
  std::string message;
  std::string error_description;

  void Bind(JsonFields& fields);
  // The stored tokens: "the server answered the sign-in with no session or
  // refresh token" without the two prefixes; the errors of ParseClaims;
  // "reading the refresh token: %w".
  Result<Tokens> ToTokens() const;
  // The answer's own words: error, then ": " and the first non-empty of
  // error_description and message when either is there.
  std::string RefusalText() const;
};

// One endpoint client of a flow.
struct Call {
  std::string server_url;
  std::shared_ptr<http::RequestSender> http;
  std::shared_ptr<authn::Prover> signer;  // may be null: no proof then

  // POSTs the form (keys sorted) to the server URL less trailing "/" plus
  // `path`, with a proof when there is a signer, reads at most 1 MiB of the
  // answer and decodes a non-empty body into `result` (when given). The
  // status is returned unjudged. "building %s: %w", "signing the DPoP proof
  // for %s: %w", "calling %s: %w", "reading %s: %w", "%s answered HTTP %d
  // with no JSON body" (that one with the status beside it).
  struct Answer {
    int status = 0;
    std::optional<Error> error;
  };
  Answer Post(const Context& ctx, std::string_view path,
              const form::Values& form, JsonFields* result) const;
};

// Reads a session token's claims: "not a session token", "decoding the
// session token: %w", "the session token has no sub or exp claim".
Result<Claims> ParseClaims(std::string_view session_token);

// Decodes the payload of a JWT into `fields`: "not a JWT", "decoding the
// payload: %w". The signature is not checked.
Status Payload(std::string_view jwt, JsonFields& fields);

// The JWT's exp as a time: "no exp claim"; an exp that the time type cannot
// hold is refused ("the exp claim %d is out of range").
Result<Time> Expiry(std::string_view jwt);

// Seconds from a server as a duration, saturated at the ends of the type.
Duration SaturatedSeconds(int64_t seconds);
// t + d without overflow: saturated at the ends of the time type.
Time SaturatedAdd(Time t, Duration d);

}  // namespace qo::signin
