/*
 * Turns a released sign-in into AWS credentials at STS and keeps them as one JSON entry per
 * profile in the secure store. TradeAWS decodes the sign-in and calls AssumeRole until it
 * succeeds, meets a final error or runs out of time; SaveAWS then stores what the trade gave.
 * LiveAWS reads a single profile back, while DeleteSessions and DropAWS both go through Caches and
 * delete by the store name it fills in. The store is the only state the methods share, and expired
 * entries stay in it until one of the deleting methods removes them.
 */
#include "engine/aws/sessions.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/wipe.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::engine::awssessions {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;
using std::chrono::seconds;

// Retrying stops after five minutes even when the sign-in itself is valid for longer.
constexpr Duration kTradeWindow = std::chrono::minutes(5);
constexpr Duration kAttempt = seconds(30);
constexpr Duration kLongestWait = seconds(30);

// A missing key and a value of another type both read as empty, so the text fields of an entry are
// optional.
std::string Text(const Json& json, const char* key) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : "";
}

void Wipe(std::string& s) { crypto::Wipe(s.data(), s.size()); }

}  // namespace

// Lower-casing makes "Dev" and "dev" share the entry "aws/dev".
std::string EntryName(std::string_view profile) {
  return std::string(kKind) + "/" + ToLowerAscii(profile);
}

Json Cache::ToJson() const {
  return Json{{"profile", profile},       {"account_id", account_id},
              {"account_name", account_name}, {"vault_id", vault_id},
              {"app_id", app_id},         {"role_arn", role_arn},
              {"credentials", credentials.ToJson()}};
}

// Only the credentials are required. The name stays empty here, because it is not part of the
// JSON; LiveAWS and Caches set it afterwards.
Result<Cache> Cache::FromJson(const Json& json) {
  if (!json.is_object()) return Failf("the AWS session is not a JSON object");
  Cache out;
  out.profile = Text(json, "profile");
  out.account_id = Text(json, "account_id");
  out.account_name = Text(json, "account_name");
  out.vault_id = Text(json, "vault_id");
  out.app_id = Text(json, "app_id");
  out.role_arn = Text(json, "role_arn");
  auto creds = json.find("credentials");
  if (creds == json.end()) return Failf("the AWS session holds no credentials");
  Result<aws::Credentials> read = aws::Credentials::FromJson(*creds);
  if (!read) return Fail(Wrap(std::move(read).error(), "reading the AWS session"));
  out.credentials = std::move(*read);
  return out;
}

v1::AWSSession Cache::Session() const {
  v1::AWSSession s;
  s.set_profile(profile);
  s.set_account(account_name);
  s.set_role_arn(role_arn);
  auto since = credentials.expiration.time_since_epoch();
  // Rounding down, not towards zero, keeps the nanoseconds from going negative, as a protobuf
  // timestamp needs. A time half a second before the epoch becomes -1 seconds and 500000000
  // nanoseconds.
  auto secs = std::chrono::floor<seconds>(since);
  s.mutable_expires_at()->set_seconds(secs.count());
  s.mutable_expires_at()->set_nanos(static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()));
  return s;
}

Area::Area(Options options) : opts_(std::move(options)) {
  if (!opts_.log) opts_.log = logging::Discard();
}

// Makes one exchange, limited to kAttempt. The ticket must hold an AWS action, which TradeAWS
// checks before it calls.
Result<aws::Credentials> Area::AssumeRole(const Context& ctx,
                                          const tickets::Pending& ticket, bool saml,
                                          std::string_view payload) {
  const tickets::AWSAction& action = *ticket.aws;
  aws::STS sts = opts_.sts ? opts_.sts() : aws::STS{};
  sts.region = action.region;
  // Asked before each attempt, retries included. A refusal comes back as this attempt's error, and
  // TradeAWS judges it like an error from STS.
  if (opts_.may_call_network) QO_TRY(opts_.may_call_network());
  auto [attempt, cancel] = WithTimeout(ctx, kAttempt);
  Result<aws::Credentials> out =
      saml ? aws::AssumeRoleWithSAML(attempt, sts, action.role_arn,
                                     action.saml_provider_arn, action.duration, payload)
           : aws::AssumeRoleWithWebIdentity(attempt, sts, action.role_arn,
                                            action.duration, payload);
  cancel();
  return out;
}

Result<aws::Credentials> Area::TradeAWS(const Context& ctx,
                                        const tickets::Pending& ticket,
                                        std::string_view released) {
  if (!ticket.aws) return Failf("the ticket is no AWS sign-in");
  cav1::SignInAppResult result;
  if (!result.ParseFromArray(released.data(), static_cast<int>(released.size()))) {
    return Failf("decoding the sign-in: the released value is not a sign-in result");
  }
  // Declared after the result, so it runs before the result is destroyed and clears the secret on
  // each later return. The has_ checks matter because the mutable_ accessors would otherwise
  // create an absent message.
  struct Wiper {
    cav1::SignInAppResult& r;
    ~Wiper() {
      if (r.has_saml2()) Wipe(*r.mutable_saml2()->mutable_saml_response_xml());
      if (r.has_oidc()) Wipe(*r.mutable_oidc()->mutable_token());
    }
  } wiper{result};
  bool saml = result.has_saml2() && !result.saml2().saml_response_xml().empty();
  bool oidc = result.has_oidc() && !result.oidc().token().empty();
  if (!saml && !oidc) {
    return Failf("the sign-in carries neither a SAML response nor a token");
  }
  // The payload is a view into the result, not a copy, so the result must stay unchanged while the
  // loop runs.
  std::string_view payload = saml ? std::string_view(result.saml2().saml_response_xml())
                                  : std::string_view(result.oidc().token());
  Time expiry = saml ? aws::SAMLExpiry(payload) : aws::TokenExpiry(payload);
  Time deadline = opts_.now() + kTradeWindow;
  // A default Time means no expiry was found, and the five-minute window stands. A token that
  // expires in two minutes shortens the deadline to two minutes.
  if (expiry != Time{} && expiry < deadline) deadline = expiry;
  Duration wait = seconds(1);
  for (;;) {
    Result<aws::Credentials> got = AssumeRole(ctx, ticket, saml, payload);
    if (got) return got;
    // The wait is counted in, so no retry is planned for a moment at or past the deadline. With 10
    // seconds left and a wait of 16, the loop gives up at once.
    if (aws::Retryable(got.error()) && opts_.now() + wait < deadline) {
      opts_.log->Info("trading an AWS sign-in failed: qo tries again",
                      {{"ticket", ticket.id}, {"retry_in", wait}});
      if (opts_.sleep) {
        // A sleep cut short by the context ends the trade with the context's error.
        QO_TRY(opts_.sleep(ctx, wait));
      }
      // The waits run 1, 2, 4, 8 and 16 seconds, then stay at 30 because 32 is over the limit.
      wait = std::min(wait * 2, kLongestWait);
      continue;
    }
    return Fail(Wrap(std::move(got).error(),
                     fmt::format("AWS refused the sign-in (run qo aws login {} again)",
                                 ticket.aws->profile)));
  }
}

Result<v1::AWSSession> Area::SaveAWS(const tickets::Pending& ticket,
                                     const aws::Credentials& credentials) {
  if (!ticket.aws) return Failf("the ticket is no AWS sign-in");
  Cache cache;
  // The profile keeps its own spelling inside the entry; only the store name is lower-cased.
  cache.profile = ticket.aws->profile;
  cache.app_id = ticket.aws->app_id;
  cache.role_arn = ticket.aws->role_arn;
  cache.account_id = ticket.account_id;
  cache.account_name = ticket.account_name;
  cache.vault_id = ticket.vault_id;
  cache.credentials = credentials;
  QO_TRY(opts_.store->Put(EntryName(cache.profile), cache.ToJson()));
  opts_.log->Info("aws credentials cached",
                  {{"profile", cache.profile},
                   {"expires", FormatRFC3339(credentials.expiration)}});
  return cache.Session();
}

std::optional<Cache> Area::LiveAWS(std::string_view profile) {
  std::string name = EntryName(profile);
  Result<Json> entry = opts_.store->Get(name);
  if (!entry) {
    // A profile without a session is an ordinary case and is not logged; other read errors are.
    if (!opts_.store->NotFound(entry.error())) {
      opts_.log->Warn("an AWS session is unreadable", {{"error", entry.error().Text()}});
    }
    return std::nullopt;
  }
  Result<Cache> cache = Cache::FromJson(*entry);
  if (!cache) {
    opts_.log->Warn("an AWS session is unreadable", {{"error", cache.error().Text()}});
    return std::nullopt;
  }
  // A session counts as expired at the exact moment of its expiry.
  if (!(opts_.now() < cache->credentials.expiration)) return std::nullopt;
  cache->name = name;
  return std::move(*cache);
}

Result<std::vector<Cache>> Area::Caches(std::vector<std::string>* unreadable) {
  QO_ASSIGN_OR_RETURN(std::vector<std::string> names, opts_.store->List(kKind));
  std::vector<Cache> out;
  for (const std::string& entry : names) {
    // The listing gives names without the kind, so it is put back before Get and Delete can use
    // them.
    std::string name = std::string(kKind) + "/" + entry;
    Result<Json> json = opts_.store->Get(name);
    Result<Cache> cache = json ? Cache::FromJson(*json) : Result<Cache>(Fail(json.error()));
    if (!cache) {
      opts_.log->Warn("an AWS session is unreadable", {{"error", cache.error().Text()}});
      if (unreadable != nullptr) unreadable->push_back(name);
      // One damaged entry must not hide the others, so it is logged and passed over.
      continue;
    }
    cache->name = name;
    out.push_back(std::move(*cache));
  }
  return out;
}

Result<std::vector<std::string>> Area::DeleteSessions(std::string_view profile) {
  std::vector<std::string> unreadable;
  QO_ASSIGN_OR_RETURN(std::vector<Cache> caches, Caches(&unreadable));
  std::vector<std::string> dropped;
  for (const Cache& c : caches) {
    if (!profile.empty() && !EqualFoldAscii(c.profile, profile)) continue;
    QO_TRY(opts_.store->Delete(c.name));
    dropped.push_back(c.profile);
  }
  for (const std::string& name : unreadable) {
    // An unreadable entry has no profile to compare, so its store name stands in: "Dev" matches
    // "aws/dev". These deletions are not part of the returned list.
    if (!profile.empty() && !EqualFoldAscii(name, EntryName(profile))) continue;
    QO_TRY(opts_.store->Delete(name));
  }
  return dropped;
}

Result<std::vector<std::string>> Area::DropAWS(std::string_view account_id) {
  // Unreadable entries are left alone here, since nothing tells which account they belong to.
  QO_ASSIGN_OR_RETURN(std::vector<Cache> caches, Caches(nullptr));
  std::vector<std::string> dropped;
  for (const Cache& c : caches) {
    if (c.account_id != account_id) continue;
    QO_TRY(opts_.store->Delete(c.name));
    dropped.push_back(c.profile);
  }
  return dropped;
}

}  // namespace qo::engine::awssessions
