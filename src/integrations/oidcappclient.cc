/*
 * Turns an attested app record into an App, reads the claims out of a JWT, and trades an Entra ID
 * app's JWT for an access token. ReadApp decodes two nested protobuf messages, lets the app's mode
 * pick which values to fill, and takes the lifetime limits that CheckDuration later applies.
 * ExchangeAzure runs ParseClaims and compares the audience and the expiry before it sends
 * anything. When the HTTP answer is a failure, the error goes through MaskedError and then
 * EntraError, in that order, so that the JWT is masked before the answer's text is copied into a
 * message.
 */
#include "integrations/oidcappclient.h"

#include <climits>
#include <limits>

#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/classic_json.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/form.h"
#include "base/strings.h"
#include "connectedapp/read.h"
#include "connectedapp/wif.h"
#include "frame/transport.h"
#include "quellora/issuance/v1/issuance.pb.h"

namespace qo::oidcappclient {
namespace {

namespace issuancev1 = ::quellora::issuance::v1;

constexpr std::string_view kAssertionType =
    "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// An expression without a fixed text gives an empty string here, not an error; ReadApp tests the
// values an app cannot do without once it has read them all.
std::string Fixed(const appmodel::App& app, const cav1::Expr& expr) {
  std::optional<std::string> text = appmodel::FixedText(app, expr);
  return text ? *text : std::string();
}

::qo::Duration Of(const google::protobuf::Duration& d) {
  return std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos());
}

Error NoValue(std::string_view what) {
  return Errorf("this connected app has no {}; create it again in the web app",
                what);
}

// A JSON member of the payload as text; a member of another type fails.
Status TextMember(const Json& object, std::string_view name, std::string& out) {
  auto it = object.find(std::string(name));
  // A missing or null member succeeds and leaves `out` untouched, so a caller that needs the value
  // must test it afterwards, as ParseClaims does for jti.
  if (it == object.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Failf("json: cannot unmarshal {} into the member {} of type string",
                 it->type_name(), Quote(name));
  }
  out = it->get<std::string>();
  return Ok();
}

// Takes integers only: 1.5 or a quoted "5" fails, while a missing or null member leaves `out` at
// the caller's default.
Status IntMember(const Json& object, std::string_view name, int64_t& out) {
  auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return Ok();
  if (it->is_number_integer()) {
    // The signed read below cannot hold an unsigned number above INT64_MAX, so 9223372036854775808
    // is refused here first.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Failf("json: the number {} overflows the member {} of type int64",
                   it->dump(), Quote(name));
    }
    out = it->get<int64_t>();
    return Ok();
  }
  return Failf("json: cannot unmarshal {} into the member {} of type int64",
               it->type_name(), Quote(name));
}

// The body of an answer, at most kMaxBody bytes.
Result<std::string> ReadEntraBody(http::Response& response) {
  std::string body;
  char buffer[16384];
  // A longer body is cut at the cap without an error. Each read asks for no more than the room
  // left: 64 full reads of 16384 bytes reach the 1048576 allowed exactly.
  while (body.size() < kMaxBody) {
    size_t want = std::min(sizeof(buffer), kMaxBody - body.size());
    QO_ASSIGN_OR_RETURN(size_t n, response.body->Read(std::span<char>(buffer, want)));
    if (n == 0) break;
    body.append(buffer, n);
  }
  return body;
}

// Returns the body of a 2xx answer. Any other status becomes an error with a StatusError payload,
// which MaskedError and EntraError look for to get at the answer; errors from sending or reading
// are passed on as they are.
Result<std::string> Call(http::RequestSender& sender, const http::Request& request) {
  QO_ASSIGN_OR_RETURN(http::Response response, sender.Send(request));
  QO_ASSIGN_OR_RETURN(std::string body, ReadEntraBody(response));
  response.body.reset();
  if (response.status >= 200 && response.status <= 299) return body;
  StatusError status{response.status, body};
  // The message is formatted before `status` is moved away, because the object of a member call is
  // evaluated ahead of its arguments.
  return Fail(Errorf("HTTP {}: {}", status.status, status.body)
                  .WithPayload(std::move(status)));
}

// The error with every trace of the JWT in an answer's body masked.
Error MaskedError(Error err, std::string_view jwt) {
  const StatusError* status = As<StatusError>(err);
  if (status == nullptr) return err;
  // The body sits both in the message and in the payload, so both are built anew from the masked
  // text.
  StatusError masked{status->status, MaskJWT(status->body, jwt)};
  return Errorf("HTTP {}: {}", masked.status, masked.body)
      .WithPayload(std::move(masked));
}

// Makes "microsoft entra: <error>: <description>" from a JSON error answer, with a hint in
// parentheses when one of its codes has one. Whatever does not fit, such as a body that is not a
// JSON object, a member of the wrong type or an empty "error", falls through to the plain wrap at
// the end, so the caller still learns of the HTTP failure.
Error EntraError(const Error& err) {
  const StatusError* status = As<StatusError>(err);
  if (status != nullptr) {
    Result<Json> body = classicjson::Parse(status->body);
    if (body && body->is_object()) {
      std::string error, description;
      std::vector<int64_t> codes;
      bool ok = TextMember(*body, "error", error).has_value() &&
                TextMember(*body, "error_description", description).has_value();
      auto it = body->find("error_codes");
      if (ok && it != body->end() && !it->is_null()) {
        if (!it->is_array()) {
          ok = false;
        } else {
          for (const Json& c : *it) {
            // One element that is not an integer discards the whole structured message, not just
            // the codes.
            if (!c.is_number_integer()) {
              ok = false;
              break;
            }
            codes.push_back(c.get<int64_t>());
          }
        }
      }
      if (ok && !error.empty()) {
        std::string message =
            fmt::format("microsoft entra: {}: {}", error, description);
        // The first code with a hint wins: for the codes 1 and 700024, EntraHint has nothing for
        // 1, so the text about the expired token is added.
        for (int64_t code : codes) {
          if (std::optional<std::string> hint = EntraHint(code)) {
            message = fmt::format("{} ({})", message, *hint);
            break;
          }
        }
        return Error::WithCause(std::move(message), err);
      }
    }
  }
  return Wrap(err, "microsoft entra");
}

}  // namespace

// ---- Reading an app ------------------------------------------------------

std::map<std::string, std::string> FixedTexts(const cav1::ConnectedAppParams& params) {
  std::map<std::string, std::string> out;
  for (const cav1::Field& field : params.fields()) {
    if (!field.has_string_field()) continue;
    const cav1::StringField& s = field.string_field();
    // A string field of neither kind is left out, and of two fields with one name the later value
    // stays.
    if (s.has_fixed()) {
      out[field.name()] = s.fixed().value();
    } else if (s.has_derived_text()) {
      out[field.name()] = s.derived_text().value();
    }
  }
  return out;
}

// Takes the first duration field of this name and passes over a field of the same name but another
// type. No match is an error, which also makes ReadApp fail, so an App it returns has limits that
// came from a field.
Result<Duration> DurationOf(const cav1::ConnectedAppParams& params,
                            std::string_view name) {
  for (const cav1::Field& field : params.fields()) {
    if (field.name() != name || !field.has_duration_field()) continue;
    const cav1::DurationField& d = field.duration_field();
    Duration out;
    out.field = std::string(name);
    if (d.has_fixed()) {
      // A fixed lifetime is a range of one value: fixed at 1h, both limits are 1h and
      // CheckDuration accepts 1h alone.
      out.min = out.max = out.fallback = Of(d.fixed().value());
      out.fixed = true;
    } else {
      const cav1::DurationModifiable& m = d.modifiable();
      out.min = Of(m.range().min());
      out.max = Of(m.range().max());
      out.fallback = Of(m.default_value().value());
    }
    return out;
  }
  return Fail(NoValue("duration"));
}

// Decodes in two steps: the attested bytes hold an Issuance, whose params are in turn an encoded
// ConnectedAppParams. Each case of the mode switch sets exactly one of aws, gcp, azure and
// generic, so a caller can tell the kind by which one is present.
Result<App> ReadApp(const issuancev1::Attested* attested) {
  if (attested == nullptr) return Failf("the record is not attested yet");
  issuancev1::Issuance issuance;
  const std::string& bytes = attested->issuance();
  // Protobuf's parser counts the input in an int, so anything larger is turned away before the
  // call.
  if (bytes.size() > static_cast<size_t>(INT_MAX) ||
      !issuance.ParseFromString(bytes)) {
    return Fail(Wrap(Errorf("proto: cannot parse invalid wire-format data"),
                     "decoding the record"));
  }
  // The kind is tested before the params are decoded, because protobuf bytes do not name their
  // type and those of another kind might still parse.
  if (issuance.resource().kind() != "connected-app") {
    return Failf("the record is a {}, want {}", Quote(issuance.resource().kind()),
                 Quote("connected-app"));
  }
  cav1::ConnectedAppParams params;
  if (issuance.params().size() > static_cast<size_t>(INT_MAX) ||
      !params.ParseFromString(issuance.params())) {
    return Fail(Wrap(Errorf("proto: cannot parse invalid wire-format data"),
                     "decoding the record's params"));
  }
  Result<appmodel::App> read =
      connectedapp::ReadAppParams(appmodel::kProtocolOIDC, params);
  if (!read) {
    return Fail(Wrap(std::move(read).error(),
                     "this connected app is not an OIDC app this version can "
                     "use; update it"));
  }
  // `layout` refers into `params`, which is moved into the App after the switch; it must not be
  // used past that move.
  const cav1::OIDCLayout& layout = params.oidc().layout();
  App app;
  app.name = issuance.resource().base_resource_attributes().name();
  app.title = params.title();
  app.mode = read->GetMode();
  app.issuer = params.oidc().binding().issuer();
  app.subject = Fixed(*read, layout.subject());
  std::string duration_field;
  std::map<std::string, std::string> fixed = FixedTexts(params);
  auto lifetime_field = [&] {
    if (layout.lifetime().has_field()) return layout.lifetime().field().name();
    return std::string();
  };
  switch (app.mode) {
    case appmodel::kModeAWSOIDC: {
      AWSApp aws;
      for (const cav1::OIDCClaimLayout& claim : layout.claims()) {
        // The claim's name is a URL but counts as a single path element, so a nested claim with a
        // longer path is not taken for the role.
        if (claim.path_size() == 1 && claim.path(0) == kAWSRoleClaim) {
          aws.role_arn = Fixed(*read, claim.value());
          break;
        }
      }
      app.aws = std::move(aws);
      duration_field = layout.requested_client_duration().name();
      break;
    }
    case appmodel::kModeGCPOIDC:
      // operator[] gives an empty string for a name that has no text, here and in the Azure case;
      // the tests after the switch turn that into an error.
      app.gcp = GCPApp{Fixed(*read, layout.audience()),
                       fixed["service_account_email"]};
      duration_field = layout.requested_client_duration().name();
      break;
    case appmodel::kModeAzureOIDC:
      app.azure = AzureApp{fixed["tenant_id"], fixed["client_id"]};
      duration_field = lifetime_field();
      break;
    // A mode without a case of its own is read as a generic app. Its claims are kept only when
    // they are a fixed JSON object; otherwise app.claims stays unset.
    default: {
      app.generic = GenericApp{Fixed(*read, layout.audience())};
      const cav1::Field* claims = read->Field("claims");
      if (claims != nullptr && claims->has_json_object_field() &&
          claims->json_object_field().has_fixed()) {
        app.claims = appmodel::JSONObject(claims->json_object_field().fixed());
      }
      duration_field = lifetime_field();
      break;
    }
  }
  app.params = std::move(params);
  // The limits are looked up in app.params because `params` has just been moved from.
  QO_ASSIGN_OR_RETURN(app.duration, DurationOf(app.params, duration_field));
  if (app.aws && app.aws->role_arn.empty()) return Fail(NoValue("role ARN"));
  if (app.gcp && app.gcp->service_account.empty()) {
    return Fail(NoValue("service account"));
  }
  if (app.azure && app.azure->tenant_id.empty()) return Fail(NoValue("tenant ID"));
  if (app.azure && app.azure->client_id.empty()) return Fail(NoValue("client ID"));
  return app;
}

// Whole hours are given in hours and other lengths in minutes: 90 minutes leaves a remainder of 30
// after the hour, so it stays in minutes. One minute has its own case for the singular.
std::string FormatDuration(::qo::Duration d) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (d == minutes(1)) return "1 minute";
  if (d >= hours(1) && d % hours(1) == ::qo::Duration::zero()) {
    int64_t h = std::chrono::duration_cast<hours>(d).count();
    return h == 1 ? "1 hour" : fmt::format("{} hours", h);
  }
  return fmt::format("{} minutes", std::chrono::duration_cast<minutes>(d).count());
}

// Both limits count as inside. With 15m to 2h, 90m passes, 2h1m is too long, and 20m30s fails the
// remainder test although it lies within the range.
Status App::CheckDuration(::qo::Duration d) const {
  if (d % std::chrono::minutes(1) == ::qo::Duration::zero() && duration.min <= d &&
      d <= duration.max) {
    return Ok();
  }
  // The refused value goes through the qo-wide FormatDuration because the local one drops seconds
  // and would show 20m30s as "20 minutes".
  return Failf("{} is outside this connected app's limits: whole minutes from {} to {}",
               ::qo::FormatDuration(d), FormatDuration(duration.min),
               FormatDuration(duration.max));
}

std::string App::ProviderName() const {
  if (!title.empty()) return title;
  // This relies on the order of the mode values: a mode outside these two ends gives an empty name
  // and does not reach ModeName.
  if (mode < appmodel::kModeGenericSAML2 || mode > appmodel::kModeAzureOIDC) return "";
  return std::string(appmodel::ModeName(mode));
}

// ---- Claims --------------------------------------------------------------

Result<Claims> ParseClaims(std::string_view jwt) {
  // Only the middle segment is decoded. The header and the signature are counted but not read, so
  // the claims are just what the token says of itself.
  std::vector<std::string> segments = Split(jwt, ".");
  if (segments.size() != 3) {
    return Failf("the token has {} segments, want {}", segments.size(), 3);
  }
  Result<std::string> payload =
      Base64Decode(segments[1], Base64Alphabet::kUrl, /*pad=*/false);
  if (!payload) return Fail(Wrap(std::move(payload).error(), "decoding the payload"));
  Result<Json> json = classicjson::Parse(*payload);
  Claims claims;
  // The JSON result is looked at inside the lambda so that bad JSON and wrongly typed members get
  // the same wrapping. An "aud" given as a list fails, since TextMember takes text alone.
  Status parsed = [&]() -> Status {
    if (!json) return Fail(std::move(json).error());
    if (!json->is_object()) {
      return Failf("json: cannot unmarshal {} into a claims object",
                   json->type_name());
    }
    QO_TRY(TextMember(*json, "jti", claims.jti));
    QO_TRY(TextMember(*json, "aud", claims.aud));
    QO_TRY(IntMember(*json, "exp", claims.exp));
    QO_TRY(TextMember(*json, kAWSSourceIdentityClaim, claims.source_identity));
    return Ok();
  }();
  if (!parsed) return Fail(Wrap(std::move(parsed).error(), "parsing the payload"));
  // A time past what qo's clock holds cannot be compared or stored.
  if (claims.exp != 0) {
    Result<Time> exp = ExpTime(claims.exp);
    if (!exp) return Fail(Wrap(std::move(exp).error(), "parsing the payload"));
  }
  // Zero stands for a missing exp, as IntMember leaves the default in place; a token that states
  // exp 0 is therefore refused too.
  if (claims.jti.empty() || claims.exp == 0) {
    return Failf("the token has no jti or exp claim");
  }
  return claims;
}

// The limit is 9223372036, the most seconds whose nanoseconds fit in an int64_t. 9223372037 is
// refused before the conversion could overflow, and the lower bound mirrors the upper one.
Result<Time> ExpTime(int64_t exp) {
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (exp > kMaxSeconds || exp < -kMaxSeconds) {
    return Failf("exp {} is out of range", exp);
  }
  return Time(std::chrono::seconds(exp));
}

// ---- The exchange --------------------------------------------------------

std::optional<std::string> EntraHint(int64_t code) {
  if (code == 70021) {
    return "Microsoft Entra found no federated credential for this token. Check "
           "the federated credential on the app's page; a new one takes a few "
           "minutes to apply";
  }
  if (code == 700024) return "the token has expired. Request a new one";
  if (code >= 700211 && code <= 700213) {
    return "the federated credential's issuer, subject and audience must match "
           "the app's page exactly, including case";
  }
  return std::nullopt;
}

// The whole JWT goes first, so a full copy becomes one "<JWT>" instead of three joined by dots;
// the pass over the segments then catches a text that quotes only a part. Empty pieces are
// skipped, as there is nothing to search for.
std::string MaskJWT(std::string_view text, std::string_view jwt) {
  std::string out(text);
  if (jwt.empty()) return out;
  out = ReplaceAll(out, jwt, "<JWT>");
  for (const std::string& segment : Split(jwt, ".")) {
    if (segment.empty()) continue;
    out = ReplaceAll(out, segment, "<JWT>");
  }
  return out;
}

Result<EntraToken> Clouds::ExchangeAzure(const Context& ctx, const AzureApp& app,
                                         const std::vector<std::string>& scopes,
                                         std::string_view jwt) const {
  QO_ASSIGN_OR_RETURN(Claims claims, ParseClaims(jwt));
  // This check and the one on the expiry come before the request is built, so a token for another
  // audience or past its time is not sent.
  if (claims.aud != kEntraAudience) {
    return Failf("this is not a Microsoft Entra ID app's token: its audience is "
                 "{}, not {}",
                 Quote(claims.aud), kEntraAudience);
  }
  Time now = this->now ? this->now() : Clock::Real().Now();
  QO_ASSIGN_OR_RETURN(Time exp, ExpTime(claims.exp));
  // A token counts as expired from the very moment of its exp.
  if (now >= exp) return Failf("the token has expired. Request a new one");

  http::Request request;
  request.ctx = ctx;
  request.method = "POST";
  std::string base = entra_url.empty() ? std::string(kDefaultEntraURL) : entra_url;
  request.url = base + "/" + form::PathEscape(app.tenant_id) + "/oauth2/v2.0/token";
  request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  std::string correlation = wif::AzureCorrelationID(claims.jti);
  if (!correlation.empty()) request.headers.Set("Client-Request-Id", correlation);
  form::Values values;
  values["client_assertion"] = {std::string(jwt)};
  values["client_assertion_type"] = {std::string(kAssertionType)};
  values["client_id"] = {app.client_id};
  values["grant_type"] = {"client_credentials"};
  // OAuth takes several scopes as one value with spaces between them.
  values["scope"] = {Join(scopes, " ")};
  request.body = form::Encode(values);

  std::shared_ptr<http::RequestSender> sender = http;
  if (!sender) {
    // The method is const and does not store the client, so without `http` a default one is asked
    // for on each exchange.
    QO_ASSIGN_OR_RETURN(sender, transport::NewHTTPClient("", std::nullopt));
  }
  Result<std::string> body = Call(*sender, request);
  // This comes before the error test so that the body, which carries the JWT, is overwritten on
  // both paths. A plain memset could be dropped by the compiler when the memory is not read again.
  OPENSSL_cleanse(request.body.data(), request.body.size());
  // The masked body can still be read as JSON by EntraError, since "<JWT>" holds no character that
  // a JSON string must escape.
  if (!body) return Fail(EntraError(MaskedError(std::move(body).error(), jwt)));
  Result<Json> json = classicjson::Parse(*body);
  EntraToken token;
  Status parsed = [&]() -> Status {
    if (!json) return Fail(std::move(json).error());
    if (!json->is_object()) {
      return Failf("json: cannot unmarshal {} into a token answer", json->type_name());
    }
    QO_TRY(TextMember(*json, "token_type", token.token_type));
    QO_TRY(IntMember(*json, "expires_in", token.expires_in));
    QO_TRY(TextMember(*json, "access_token", token.access_token));
    return Ok();
  }();
  if (!parsed) {
    return Fail(Wrap(std::move(parsed).error(), "microsoft entra: parsing the answer"));
  }
  // An answer without the member gets this far because TextMember lets it pass. The token type and
  // the lifetime are not required and keep their defaults when missing.
  if (token.access_token.empty()) {
    return Failf("microsoft entra: the answer carried no token");
  }
  return token;
}

}  // namespace qo::oidcappclient
