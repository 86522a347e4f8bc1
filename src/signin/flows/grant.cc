#include "signin/flows/grant.h"

#include <algorithm>

namespace qo::signin {
namespace {

constexpr Duration kDefaultInterval = std::chrono::seconds(5);
constexpr Duration kSlowDown = std::chrono::seconds(5);

struct AuthorizeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  int64_t expires_in = 0;
  int64_t interval = 0;
  std::string error;
  std::string error_description;

  void Bind(JsonFields& fields) {
    fields.String("device_code", &device_code);
    fields.String("user_code", &user_code);
    fields.String("verification_uri", &verification_uri);
    fields.Int("expires_in", &expires_in);
    fields.Int("interval", &interval);
    fields.String("error", &error);
    fields.String("error_description", &error_description);
  }
};

Duration SaturatedSum(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) return Duration::max();
  return Duration(sum);
}

Status RealSleep(const Context& ctx, Duration d) {
  if (ctx.WaitFor(d)) return Fail(ctx.Err().value_or(Error::From(kErrCanceled)));
  return Ok();
}

}  // namespace

Result<Tokens> Grant::Run(const Context& ctx, const ShowFunc& show) const {
  if (!signer) return Failf("the device sign-in needs a DPoP key");
  Call call{server_url, http, signer};

  AuthorizeResponse authorized;
  JsonFields fields;
  authorized.Bind(fields);
  Call::Answer answer = call.Post(ctx, "/authn/device/authorize",
                                  {{"client_id", {std::string(kClientID)}},
                                   {"device_name", {device.name}},
                                   {"platform", {device.platform}}},
                                  &fields);
  if (answer.error) return Fail(*answer.error);
  if (answer.status != 200 || authorized.device_code.empty()) {
    return Failf("the server refused to start the sign-in (HTTP {}): {}",
                 answer.status,
                 !authorized.error_description.empty()
                     ? authorized.error_description
                     : authorized.error);
  }

  const Time deadline =
      SaturatedAdd(Now(now), SaturatedSeconds(authorized.expires_in));
  if (show) {
    show(Code{authorized.user_code, authorized.verification_uri, deadline});
  }

  const form::Values poll = {
      {"grant_type", {"urn:ietf:params:oauth:grant-type:device_code"}},
      {"device_code", {authorized.device_code}},
      {"client_id", {std::string(kClientID)}}};
  Duration interval = authorized.interval > 0
                          ? SaturatedSeconds(authorized.interval)
                          : kDefaultInterval;
  for (;;) {
    Status waited = sleep ? sleep(ctx, interval) : RealSleep(ctx, interval);
    if (!waited) return Fail(waited.error());
    if (Now(now) > deadline) return Fail(Error::From(kErrExpired));

    TokenResponse tokens;
    JsonFields token_fields;
    tokens.Bind(token_fields);
    Call::Answer polled =
        call.Post(ctx, "/authn/device/token", poll, &token_fields);
    // The answer's body decides, whatever the HTTP status. One mend: a 5xx
    // answer that holds no OAuth answer (a gateway in front of the server
    // failing for a moment, with an HTML page or nothing) does not end a
    // sign-in that the person may still be approving: it is a failed poll,
    // and the next interval polls again.
    const bool server_failed = polled.status >= 500 && polled.status <= 599;
    const bool carries_tokens =
        !tokens.access_token.empty() || !tokens.refresh_token.empty();
    if (polled.error) {
      if (server_failed) continue;
      return Fail(*polled.error);
    }
    if (tokens.error.empty()) {
      if (server_failed && !carries_tokens) continue;
      return tokens.ToTokens();
    }
    if (tokens.error == "authorization_pending") continue;
    if (tokens.error == "slow_down") {
      interval = SaturatedSum(interval, kSlowDown);
      continue;
    }
    if (tokens.error == "access_denied") return Fail(Error::From(kErrDenied));
    if (tokens.error == "expired_token") return Fail(Error::From(kErrExpired));
    return Failf("the sign-in failed: {}", tokens.RefusalText());
  }
}

Result<Tokens> Refresh(const Context& ctx,
                       std::shared_ptr<http::RequestSender> http,
                       std::string_view server_url,
                       std::shared_ptr<authn::Prover> signer,
                       std::string_view refresh_token,
                       Duration attempt_timeout) {
  Call call{std::string(server_url), std::move(http), std::move(signer)};
  const form::Values values = {{"grant_type", {"refresh_token"}},
                               {"refresh_token", {std::string(refresh_token)}},
                               {"client_id", {std::string(kClientID)}}};
  TokenResponse answer;
  auto attempt = [&]() -> Call::Answer {
    answer = TokenResponse{};
    JsonFields fields;
    answer.Bind(fields);
    auto [attempt_ctx, cancel] = WithTimeout(ctx, attempt_timeout);
    Call::Answer got = call.Post(attempt_ctx, "/authn/exchange", values, &fields);
    cancel();
    return got;
  };
  Call::Answer got = attempt();
  // Only a call that got no usable answer is tried again; what the server
  // said stands.
  if (got.error && !ctx.Done()) got = attempt();
  if (got.error) return Fail(*got.error);
  if (answer.error == "invalid_grant") {
    return Fail(Error::WithCause(
        std::string(kErrRefreshRefused.text()) + ": " + answer.RefusalText(),
        Error::From(kErrRefreshRefused)));
  }
  if (answer.error.empty() && got.status == 200) return answer.ToTokens();
  return Failf("refreshing the session (HTTP {}): {}", got.status,
               answer.RefusalText());
}

Status Revoke(const Context& ctx, std::shared_ptr<http::RequestSender> http,
              std::string_view server_url,
              std::shared_ptr<authn::Prover> signer,
              std::string_view refresh_token, Duration timeout) {
  Call call{std::string(server_url), std::move(http), std::move(signer)};
  TokenResponse answer;
  JsonFields fields;
  answer.Bind(fields);
  auto [bounded, cancel] = WithTimeout(ctx, timeout);
  Call::Answer got = call.Post(
      bounded, "/authn/refresh/revoke",
      {{"refresh_token", {std::string(refresh_token)}}}, &fields);
  cancel();
  if (got.error) return Fail(*got.error);
  if (got.status == 200 || got.status == 204) return Ok();
  if (answer.error == "invalid_grant") return Ok();
  return Failf("ending the sign-in on the server (HTTP {}): {}", got.status,
               answer.RefusalText());
}

}  // namespace qo::signin
