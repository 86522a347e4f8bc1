#include "signin/flows/call.h"

#include <limits>

#include "base/base64.h"
#include "base/clock.h"
#include "base/strings.h"
#include "signin/token_prefixes.h"

namespace qo::signin {

Time Now(const NowFunc& now) { return now ? now() : Clock::Real().Now(); }

Duration SaturatedSeconds(int64_t seconds) {
  constexpr int64_t kLimit = std::numeric_limits<Duration::rep>::max() /
                             std::nano::den;
  if (seconds > kLimit) return Duration::max();
  if (seconds < -kLimit) return Duration::min();
  return std::chrono::seconds(seconds);
}

Time SaturatedAdd(Time t, Duration d) {
  using Rep = Duration::rep;
  Rep base = t.time_since_epoch().count();
  Rep sum = 0;
  if (__builtin_add_overflow(base, d.count(), &sum)) {
    return d.count() > 0 ? Time::max() : Time::min();
  }
  return Time(Duration(sum));
}

namespace {

// Seconds since the epoch as a time; refused where the time type ends.
Result<Time> ExpTime(int64_t exp) {
  constexpr int64_t kLimit = std::numeric_limits<Duration::rep>::max() /
                             std::nano::den;
  if (exp > kLimit || exp < -kLimit) {
    return Failf("the exp claim {} is out of range", exp);
  }
  return Time(std::chrono::seconds(exp));
}

}  // namespace

void TokenResponse::Bind(JsonFields& fields) {
  fields.String("access_token", &access_token);
  fields.String("refresh_token", &refresh_token);
  fields.Int("expires_in", &expires_in);
  fields.String("error", &error);
  fields.String("message", &message);
  fields.String("error_description", &error_description);
}

std::string TokenResponse::RefusalText() const {
  const std::string& words =
      !error_description.empty() ? error_description : message;
  if (words.empty()) return error;
  return error + ": " + words;
}

Result<Tokens> TokenResponse::ToTokens() const {
  if (!HasPrefix(access_token, tokenprefix::kSession) ||
      !HasPrefix(refresh_token, tokenprefix::kRefresh)) {
    return Failf("the server answered the sign-in with no session or refresh token");
  }
  QO_ASSIGN_OR_RETURN(Claims claims, ParseClaims(access_token));
  Result<Time> refresh_expires = Expiry(
      std::string_view(refresh_token).substr(tokenprefix::kRefresh.size()));
  if (!refresh_expires) {
    return Fail(Wrap(refresh_expires.error(), "reading the refresh token"));
  }
  Result<Time> session_expires = ExpTime(claims.expiry);
  if (!session_expires) {
    return Fail(Wrap(session_expires.error(), "decoding the session token"));
  }
  Tokens tokens;
  tokens.session = access_token;
  tokens.session_expires = *session_expires;
  tokens.refresh = refresh_token;
  tokens.refresh_expires = *refresh_expires;
  return tokens;
}

Call::Answer Call::Post(const Context& ctx, std::string_view path,
                        const form::Values& values, JsonFields* result) const {
  Answer answer;
  std::string_view base = server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + std::string(path);

  http::Request request;
  request.ctx = ctx;
  request.method = "POST";
  request.url = url;
  if (Result<http::URL> parsed = http::ParseURL(url); !parsed) {
    answer.error = Wrapf(parsed.error(), "building {}", path);
    return answer;
  }
  request.body = form::Encode(values);
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (signer) {
    Result<std::string> proof = signer->Proof("POST", url, "");
    if (!proof) {
      answer.error = Wrapf(proof.error(), "signing the DPoP proof for {}", path);
      return answer;
    }
    request.headers.Set("DPoP", *proof);
  }
  if (!http) {
    answer.error = Errorf("calling {}: no HTTP client", path);
    return answer;
  }
  Result<http::Response> response = http->Send(request);
  if (!response) {
    answer.error = Wrapf(response.error(), "calling {}", path);
    return answer;
  }
  answer.status = response->status;
  Result<std::string> body = http::ReadAtMost(*response, kMaxAnswerBytes);
  response->body.reset();
  if (!body) {
    answer.error = Wrapf(body.error(), "reading {}", path);
    return answer;
  }
  if (result && !body->empty()) {
    if (!result->Decode(*body)) {
      answer.error =
          Errorf("{} answered HTTP {} with no JSON body", path, answer.status);
    }
  }
  return answer;
}

Status Payload(std::string_view jwt, JsonFields& fields) {
  std::vector<std::string> parts = Split(jwt, ".");
  if (parts.size() != 3) return Fail(Error::New("not a JWT"));
  Result<std::string> json =
      Base64Decode(parts[1], Base64Alphabet::kUrl, /*pad=*/false);
  if (!json) return Fail(Wrap(json.error(), "decoding the payload"));
  if (Status decoded = fields.Decode(*json); !decoded) {
    return Fail(Wrap(decoded.error(), "decoding the payload"));
  }
  return Ok();
}

Result<Time> Expiry(std::string_view jwt) {
  int64_t exp = 0;
  JsonFields fields;
  fields.Int("exp", &exp);
  QO_TRY(Payload(jwt, fields));
  if (exp == 0) return Failf("no exp claim");
  return ExpTime(exp);
}

Result<Claims> ParseClaims(std::string_view session_token) {
  if (!HasPrefix(session_token, tokenprefix::kSession)) {
    return Failf("not a session token");
  }
  Claims claims;
  JsonFields fields;
  fields.String("sub", &claims.subject);
  fields.String("email", &claims.email);
  fields.String("user_qor", &claims.user_qor);
  fields.Int("exp", &claims.expiry);
  if (Status read = Payload(session_token.substr(tokenprefix::kSession.size()),
                            fields);
      !read) {
    return Fail(Wrap(read.error(), "decoding the session token"));
  }
  if (claims.subject.empty() || claims.expiry == 0) {
    return Failf("the session token has no sub or exp claim");
  }
  return claims;
}

}  // namespace qo::signin
