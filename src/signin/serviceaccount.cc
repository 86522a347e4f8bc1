/*
 * Works out from environment variables how a service account signs in and builds its credential: a
 * key given as text or file, or a binding fed by provider tokens. ReadServiceAccount settles the
 * key cases and passes to ReadBinding when no key is set. InvocationServiceAccount remembers the
 * outcome in the invocation, and both the engine's account and the status row take it from there,
 * so they agree. For a binding, a ProviderToken sits between token source and credential and keeps
 * the newest token, so that a refusal by the server can be explained.
 */
#include "signin/serviceaccount.h"

#include <chrono>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/clock.h"
#include "crypto/wipe.h"
#include "frame/config.h"
#include "frame/env.h"
#include "frame/envsettings.h"
#include "frame/humantime.h"
#include "frame/termtext.h"
#include "signin/authn/aws.h"
#include "signin/authn/key.h"

namespace qo::signin {

// The invocation's remembered credential (frame::Invocation only names it).
struct ServiceAccountMemo {
  // Empty means not read yet; a failed read is a value too and is remembered like a success.
  std::optional<Result<ServiceAccountCredential>> result;
};

namespace {

constexpr std::string_view kKeyVar = "QO_SERVICE_ACCOUNT_KEY";
constexpr std::string_view kKeyFileVar = "QO_SERVICE_ACCOUNT_KEY_FILE";
constexpr std::string_view kKeyIDVar = "QO_SERVICE_ACCOUNT_KEY_ID";
constexpr std::string_view kProviderVar = "QO_IDENTITY_PROVIDER";
constexpr std::string_view kTokenFileVar = "QO_PROVIDER_TOKEN_FILE";
constexpr std::string_view kTokenEnvVar = "QO_PROVIDER_TOKEN_ENV";

// The claims of a JWT read without checking its signature; nullopt when the
// text is no JWT.
std::optional<Json> UnverifiedClaims(std::string_view token) {
  std::vector<std::string> parts = Split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  // Only the middle part is decoded. Trailing "=" signs are cut first, so padded and unpadded
  // payloads are treated alike.
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = Base64Decode(payload, Base64Alphabet::kUrl, false);
  if (!bytes) return std::nullopt;
  try {
    Json claims = Json::parse(*bytes);
    // Payloads such as 5 or [1] are valid JSON but hold no claims.
    if (!claims.is_object()) return std::nullopt;
    return claims;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string ClaimText(const Json& claims, std::string_view name) {
  auto it = claims.find(std::string(name));
  if (it == claims.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  // A JWT's aud may be one string or an array: ["a", "b"] gives "a, b", and members that are not
  // strings are left out. Any other claim that is not a string gives an empty text.
  if (name == "aud" && it->is_array()) {
    std::vector<std::string> members;
    for (const Json& member : *it) {
      if (member.is_string()) members.push_back(member.get<std::string>());
    }
    return Join(members, ", ");
  }
  return "";
}

}  // namespace

authn::TokenSource ProviderToken::Keep(authn::TokenSource source) {
  // The returned source holds a bare `this`, so the ProviderToken must outlive it.
  return [this, source = std::move(source)](const Context& ctx,
                                            std::string_view audience) -> Result<std::string> {
    // Fetched before the lock is taken, so a slow source does not block Token. A failed fetch
    // leaves the earlier token in place.
    auto token = source(ctx, audience);
    if (token) {
      std::lock_guard lock(mu_);
      token_ = *token;
    }
    return token;
  };
}

std::string ProviderToken::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void ProviderToken::Hint(const frame::System& sys) const {
  // Works on a copy, so the mutex is not held while writing to the error stream.
  std::string token(TrimSpace(Token()));
  std::optional<Json> claims = UnverifiedClaims(token);
  Writer& err = *sys.err;
  if (!claims) {
    (void)termtext::Fprintf(err, "The server refused the provider token, which is not a JWT.\n");
    return;
  }
  (void)termtext::Fprintf(
      err, "The server refused the provider token. Compare its claims with the identity binding:\n");
  (void)termtext::Fprintf(err, "  iss  {}\n", ClaimText(*claims, "iss"));
  (void)termtext::Fprintf(err, "  sub  {}\n", ClaimText(*claims, "sub"));
  (void)termtext::Fprintf(err, "  aud  {}\n", ClaimText(*claims, "aud"));
  auto exp = claims->find("exp");
  if (exp != claims->end() && exp->is_number()) {
    double seconds = exp->get<double>();
    // Beyond what an instant holds the claim is not a time to tell.
    if (seconds > -9.2e9 && seconds < 9.2e9) {
      // exp may have a fraction, hence the step through a duration of doubles. The range test
      // above protects the cast: a signed 64-bit count of nanoseconds ends near 9.22e9 seconds.
      Time at{std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(seconds))};
      Time now = sys.now ? sys.now() : Clock::Real().Now();
      (void)termtext::Fprintf(err, "  exp  {}\n", humantime::At(now, at));
    }
  }
}

Result<ServiceAccountCredential> ReadServiceAccount(const Context& ctx, std::string_view qor,
                                                    const authn::Getenv& getenv) {
  std::string key = getenv(kKeyVar);
  std::string file = getenv(kKeyFileVar);
  // An empty variable counts as unset, here and in the tests below.
  if (key.empty() && file.empty()) return ReadBinding(ctx, qor, getenv);
  // Refused rather than ranked, so a leftover variable cannot silently decide which key signs in.
  if (!key.empty() && !file.empty()) {
    return Failf("{} and {} exclude each other", kKeyVar, kKeyFileVar);
  }
  // Only this binding variable conflicts with a key; the token file and token variable are not
  // looked at on this path.
  if (!getenv(kProviderVar).empty()) {
    return Failf(
        "{} names an identity binding, which a key does not use: unset it or the key",
        kProviderVar);
  }
  std::string key_id = getenv(kKeyIDVar);
  if (key_id.empty()) {
    return Failf(
        "{} is not set: give the Key ID that the server showed when the key was added",
        kKeyIDVar);
  }
  std::string pem;
  std::string label;
  if (!file.empty()) {
    auto read = ReadFile(CleanPath(file));
    if (!read) return Fail(Wrapf(std::move(read).error(), "reading {}", kKeyFileVar));
    pem = std::move(*read);
    label = "key (file)";
  } else {
    pem = std::move(key);
    label = "key (env)";
  }
  auto parsed = authn::ParseKey(qor, key_id, pem);
  // Wiped before the result is checked, so the text of a key that fails to parse is cleared as
  // well. Nothing may read `pem` after this.
  if (!pem.empty()) crypto::Wipe(pem.data(), pem.size());
  if (!parsed) return Fail(Wrap(std::move(parsed).error(), "the service account key"));
  // A key has no provider token to explain, so `provider` is null and EngineServiceAccount sets no
  // refusal hook.
  return ServiceAccountCredential{std::string(qor), std::move(label), std::move(*parsed), nullptr};
}

Result<ServiceAccountCredential> ReadBinding(const Context& ctx, std::string_view qor,
                                             const authn::Getenv& getenv) {
  std::string provider = getenv(kProviderVar);
  std::string file = getenv(kTokenFileVar);
  std::string variable = getenv(kTokenEnvVar);
  // GitLab's token variable.
  std::string gitlab = variable.empty() ? "QO_ID_TOKEN" : variable;

  authn::TokenSource source;
  std::string name;
  // The first match wins: token file, aws, named provider, token variable, detection. With a token
  // file and "aws" both set, the file is used and the label reads "binding (file)".
  if (!file.empty()) {
    source = authn::File(file);
    name = "file";
  } else if (provider == "aws") {
    QO_ASSIGN_OR_RETURN(std::shared_ptr<authn::IdentityTokenClient> client,
                        authn::NewIdentityTokenClient(ctx));
    source = authn::IdentityTokens(std::move(client));
    name = "aws";
  } else if (!provider.empty() && provider != "auto") {
    QO_ASSIGN_OR_RETURN(source, authn::CI(provider, getenv, nullptr, gitlab));
    // "auto" does not come here: it falls through to the token variable if one is named, and to
    // detection otherwise.
    name = provider;
  } else if (!variable.empty()) {
    source = authn::EnvVar(getenv, variable);
    name = "env";
  } else {
    // Reached only when `variable` is empty, so `gitlab` is "QO_ID_TOKEN" here.
    auto detected = authn::Auto(getenv, nullptr, gitlab);
    if (!detected) {
      Error cause = std::move(detected).error();
      // Built in its own statement because it reads `cause`, which the next one moves away.
      // Keeping the cause attached preserves the original error beneath the advice.
      std::string text = fmt::format("{}: set {} and {}, or {}, or {}", cause.Text(), kKeyVar,
                                     kKeyIDVar, kProviderVar, kTokenFileVar);
      return Fail(Error::WithCause(std::move(text), std::move(cause)));
    }
    source = std::move(detected->tokens);
    name = detected->name + ", detected";
  }
  auto kept = std::make_shared<ProviderToken>();
  // The source is wrapped before the binding gets it, so every token the binding fetches through
  // it passes ProviderToken.
  auto binding = std::make_shared<authn::Binding>(
      std::string(qor), kept->Keep(std::move(source)), getenv("QO_PROVIDER_AUDIENCE"));
  // The binding's source refers to `kept`, which the credential keeps alive.
  return ServiceAccountCredential{std::string(qor), "binding (" + name + ")", std::move(binding),
                                  std::move(kept)};
}

Result<ServiceAccountCredential> InvocationServiceAccount(frame::Invocation& inv) {
  if (!inv.service_account_memo) inv.service_account_memo = std::make_shared<ServiceAccountMemo>();
  ServiceAccountMemo& memo = *inv.service_account_memo;
  if (!memo.result) {
    memo.result = ReadServiceAccount(inv.ctx, inv.service_account_qor, inv.sys->getenv);
  }
  // The copy shares its credential and ProviderToken with the memo, so a token fetched through one
  // caller's copy is the one that another's hint explains.
  return *memo.result;
}

Result<std::shared_ptr<const ServiceAccount>> EngineServiceAccount(
    frame::Invocation& inv, const scope::Paths& paths, const AccountIDFunc& account_id) {
  QO_ASSIGN_OR_RETURN(ServiceAccountCredential sa, InvocationServiceAccount(inv));
  QO_ASSIGN_OR_RETURN(std::string env_name, inv.EnvName());
  // Loaded only to warn; a config that does not parse does not stop the sign-in, and the loaded
  // value is not used further.
  if (auto settings = config::Config::Load(paths.config_file); !settings && inv.log) {
    inv.log->Warn("the config does not parse: the environment settings take their defaults",
                  {{"error", settings.error().Text()}});
  }
  QO_ASSIGN_OR_RETURN(env::Env env, inv.sys->envs->Resolve(
                                          env_name, frame::ResolverSettings(*inv.sys, paths.config_file)));
  auto out = std::make_shared<ServiceAccount>();
  // The id depends on the resolved server URL, so the environment has to be resolved first.
  out->record.id = account_id(env.server_url, sa.qor);
  out->record.env = env.name;
  out->record.name = sa.qor;
  out->record.server_url = env.server_url;
  out->credential = sa.credential;
  // The hook shares ownership of the ProviderToken, which therefore outlives `sa`. With a key,
  // `refused` stays empty and must be tested before it is called.
  if (sa.provider) {
    out->refused = [provider = sa.provider, sys = inv.sys] { provider->Hint(*sys); };
  }
  return std::shared_ptr<const ServiceAccount>(std::move(out));
}

ServiceAccountRowPart ServiceAccountRow(frame::Invocation& inv) {
  auto sa = InvocationServiceAccount(inv);
  // A failure becomes the row's text instead of an error, so the status can still be shown.
  if (!sa) return {"", sa.error().Text()};
  return {sa->sign_in, ""};
}

}  // namespace qo::signin
