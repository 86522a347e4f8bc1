#include "signin/authn/source.h"

#include "base/clock.h"
#include "base/strings.h"
#include "signin/flows/call.h"
#include "signin/flows/json_fields.h"
#include "signin/token_prefixes.h"

namespace qo::authn {
namespace {

constexpr Duration kEarly = std::chrono::minutes(2);
constexpr size_t kMaxAnswer = 1 << 20;

std::string TrimSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Frees the slot on every way out.
class SlotRelease {
 public:
  SlotRelease(std::mutex& mu, std::condition_variable& cv, bool& held)
      : mu_(mu), cv_(cv), held_(held) {}
  ~SlotRelease() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool& held_;
};

}  // namespace

std::string ExchangeError::Text() const {
  if (code.empty()) {
    return fmt::format("the server refused the token exchange: HTTP {}", status);
  }
  if (description.empty()) {
    return fmt::format("the server refused the token exchange ({})", code);
  }
  return fmt::format("the server refused the token exchange: {} ({})",
                     description, code);
}

Error ExchangeError::ToError() const { return Error::New(Text()).WithPayload(*this); }

Result<std::string> Audience(std::string_view url) {
  Result<http::URL> parsed = http::ParseURL(url);
  if (!parsed) return Fail(Wrap(parsed.error(), "parsing the server URL"));
  if (parsed->scheme.empty() || parsed->host.empty()) {
    return Failf("the server URL {} has no scheme or host", Q(url));
  }
  return ToLowerAscii(parsed->scheme + "://" + parsed->host);
}

Time Source::Now() const { return now ? now() : Clock::Real().Now(); }

Result<std::string> Source::Token(const Context& ctx) {
  {
    Context::Subscription ended = ctx.OnDone([this] {
      std::lock_guard lock(slot_mu_);
      slot_cv_.notify_all();
    });
    std::unique_lock lock(slot_mu_);
    slot_cv_.wait(lock, [&] { return !slot_held_ || ctx.Done(); });
    if (slot_held_) {
      return Fail(ctx.Err().value_or(Error::From(kErrCanceled)));
    }
    slot_held_ = true;
  }
  SlotRelease release(slot_mu_, slot_cv_, slot_held_);

  {
    std::lock_guard lock(mu_);
    if (!token_.empty() && signin::SaturatedAdd(Now(), kEarly) < expires_) {
      return token_;
    }
  }
  Time start = Now();
  Result<Issued> issued = Attempt(ctx, false);
  if (!issued && Is(issued.error(), kErrCredentialRefused)) {
    start = Now();
    issued = Attempt(ctx, true);
  }
  if (!issued) return Fail(issued.error());
  std::lock_guard lock(mu_);
  token_ = issued->token;
  expires_ = signin::SaturatedAdd(start, signin::SaturatedSeconds(issued->expires_in));
  return token_;
}

void Source::Invalidate(std::string_view token) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && token_ == token) token_.clear();
}

Result<Source::Issued> Source::Attempt(const Context& ctx, bool renew) {
  QO_ASSIGN_OR_RETURN(std::string origin, Audience(identity_url));
  if (!credential) return Failf("the token source has no credential");
  QO_ASSIGN_OR_RETURN(FormValues fields,
                      credential->Form(ctx, origin + "/authn", renew));
  form::Values values;
  for (auto& [name, value] : fields) values[name] = {std::move(value)};
  auto [bounded, cancel] = WithTimeout(ctx, attempt_timeout);
  Result<Issued> issued = Exchange(bounded, std::move(values));
  cancel();
  return issued;
}

Result<Source::Issued> Source::Exchange(const Context& ctx, form::Values values) {
  const std::string server = TrimSlashes(audience_url);
  QO_ASSIGN_OR_RETURN(std::string audience, Audience(server));
  values["audience"] = {audience};
  if (!organization.empty()) values["organization"] = {organization};

  Result<Issued> identity =
      Post(ctx, TrimSlashes(identity_url) + "/authn/exchange", values);
  if (!identity) {
    const ExchangeError* refused = As<ExchangeError>(identity.error());
    if (refused && refused->code == "invalid_grant") {
      // Both stay matchable: the sentinel and the refusal with its details.
      Error both = Error::Join({Error::From(kErrCredentialRefused), identity.error()});
      return Fail(Error::WithCause(
          "exchanging the credential for an identity token: " +
              std::string(kErrCredentialRefused.text()) + ": " +
              identity.error().Text(),
          both));
    }
    return Fail(Wrap(identity.error(),
                     "exchanging the credential for an identity token"));
  }

  Result<Issued> service = Post(
      ctx, server + "/servicetoken/exchange",
      {{"grant_type", {"urn:ietf:params:oauth:grant-type:token-exchange"}},
       {"subject_token", {identity->token}},
       {"subject_token_type", {"urn:ietf:params:oauth:token-type:jwt"}}});
  if (!service) {
    return Fail(Wrap(service.error(),
                     "exchanging the identity token for a service token"));
  }
  if (!HasPrefix(service->token, tokenprefix::kService)) {
    return Failf("the server answered the exchange with no service token");
  }
  return service;
}

Result<Source::Issued> Source::Post(const Context& ctx,
                                    const std::string& endpoint,
                                    const form::Values& values) {
  if (!signer) return Failf("signing the DPoP proof: the token source has no signer");
  Result<std::string> proof = signer->Proof("POST", endpoint, "");
  if (!proof) return Fail(Wrap(proof.error(), "signing the DPoP proof"));
  if (Result<http::URL> parsed = http::ParseURL(endpoint); !parsed) {
    return Fail(Wrap(parsed.error(), "building the request"));
  }
  if (!http) return Failf("building the request: the token source has no HTTP client");
  http::Request request;
  request.ctx = ctx;
  request.method = "POST";
  request.url = endpoint;
  request.body = form::Encode(values);
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  request.headers.Set("DPoP", *proof);
  QO_ASSIGN_OR_RETURN(http::Response response, http->Send(request));
  Result<std::string> body = http::ReadAtMost(response, kMaxAnswer);
  response.body.reset();
  if (!body) return Fail(Wrap(body.error(), "reading the answer"));

  if (response.status == 200) {
    Issued issued;
    signin::JsonFields fields;
    fields.String("access_token", &issued.token);
    fields.Int("expires_in", &issued.expires_in);
    if (!fields.Decode(*body)) {
      return Failf("HTTP {} with no JSON body", response.status);
    }
    if (issued.token.empty()) {
      return Failf("the server answered the exchange with no access token");
    }
    return issued;
  }
  ExchangeError refusal;
  refusal.status = response.status;
  std::string code, description, message;
  signin::JsonFields fields;
  fields.String("error", &code);
  fields.String("error_description", &description);
  fields.String("message", &message);
  if (fields.Decode(*body) && !code.empty()) {
    refusal.code = code;
    refusal.description = !description.empty() ? description : message;
  }
  return Fail(refusal.ToError());
}

}  // namespace qo::authn
