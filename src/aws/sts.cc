/*
 * Talks to AWS STS: it sends form-encoded calls, reads credentials or errors from the XML answers,
 * and reads expiry times and claims from SAML documents and JWTs. The AssumeRole functions build a
 * form whose first pair is Action and hand it to Call, which adds the version, signs if given
 * keys, sends, and turns a failing status into an error. The payload types attached to those
 * errors are what Retryable later decides on. Buffers that held secrets are wiped once their
 * content has been copied out.
 */
#include "aws/sts.h"

#include <pugixml.hpp>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/timefmt.h"
#include "crypto/wipe.h"
#include "frame/transport.h"
#include "frame/version.h"

namespace qo::aws {
namespace {

constexpr std::string_view kSourceIdentityClaim = "https://aws.amazon.com/source_identity";
constexpr size_t kMaxAnswer = 1 << 20;
constexpr std::string_view kContentType = "application/x-www-form-urlencoded; charset=utf-8";

// The wipe has to come before clear, which sets the size to zero.
void Wipe(std::string& s) {
  crypto::Wipe(s.data(), s.size());
  s.clear();
}

// Drops a namespace prefix, so "saml:Conditions" matches as "Conditions" whatever prefix a
// document picks.
std::string_view LocalName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first element below `node` (depth first) whose local name is `name`.
pugi::xml_node Find(pugi::xml_node node, std::string_view name) {
  // A child is tested before its own descendants, and those before its next sibling. A null node
  // has no children, so searching in one gives a null node again.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (LocalName(child.name()) == name) return child;
    if (pugi::xml_node found = Find(child, name)) return found;
  }
  return {};
}

// A missing element and an empty one both give an empty string.
std::string TextOf(pugi::xml_node node, std::string_view name) {
  pugi::xml_node found = Find(node, name);
  return found ? std::string(found.child_value()) : std::string();
}

Result<pugi::xml_document> Parse(std::string_view text) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Failf("the STS answer is not XML: {}", parsed.description());
  return doc;
}

// An answer with a failing status: its AWS error, else the bare status.
Error FailureOf(int status, std::string_view body) {
  // A body that is not XML is no separate failure here: it leads to the bare status error below,
  // as does an Error element without a Code.
  Result<pugi::xml_document> doc = Parse(body);
  if (doc) {
    pugi::xml_node error = Find(*doc, "Error");
    std::string code = error ? TextOf(error, "Code") : "";
    if (!code.empty()) {
      std::string message = TextOf(error, "Message");
      return Errorf("api error {}: {}", code, message)
          .WithPayload(APIError{code, message, status});
    }
  }
  return Errorf("the STS answer has HTTP status {} and no AWS error", status)
      .WithPayload(HTTPStatusError{status});
}

Result<std::shared_ptr<http::RequestSender>> SenderOf(const STS& sts) {
  if (sts.http) return sts.http;
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::Client> client,
                      http::Client::New(http::ClientOptions{}));
  return std::shared_ptr<http::RequestSender>(std::move(client));
}

// Cuts to whole seconds and clamps before narrowing, so a huge duration becomes INT32_MAX instead
// of wrapping round.
int32_t Seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return static_cast<int32_t>(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
}

Result<Json> Claims(std::string_view jwt) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = jwt.find('.', start);
    // "a.b.c" gives three parts, and so does "a.b." with an empty last one; "a.b" gives two and is
    // refused. Only the middle part is decoded.
    parts.push_back(jwt.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Failf("the app's token is not a JWT");
  Result<std::string> payload = Base64Decode(parts[1], Base64Alphabet::kUrl, false);
  if (!payload) return Fail(Wrap(std::move(payload).error(), "decoding the app's token"));
  Json claims = Json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Failf("decoding the app's token: the payload is not a JSON object");
  }
  return claims;
}

}  // namespace

Credentials::~Credentials() {
  // Covers only the strings of this object; copies, such as those in the result of ToJson, are
  // left to whoever holds them.
  Wipe(secret_access_key);
  Wipe(session_token);
}

Json Credentials::ToJson() const {
  return Json{{"access_key_id", access_key_id},
              {"secret_access_key", secret_access_key},
              {"session_token", session_token},
              {"expiration", FormatRFC3339(expiration)}};
}

Result<Credentials> Credentials::FromJson(const Json& json) {
  if (!json.is_object()) return Failf("the credentials are not a JSON object");
  Credentials out;
  auto text = [&](const char* key) -> std::string {
    auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : "";
  };
  // Missing or non-string members become empty strings and are accepted. Only the expiration has
  // to be valid, or the whole read fails.
  out.access_key_id = text("access_key_id");
  out.secret_access_key = text("secret_access_key");
  out.session_token = text("session_token");
  QO_ASSIGN_OR_RETURN(out.expiration, ParseRFC3339(text("expiration")));
  return out;
}

std::string AppUserAgent() {
  return transport::UserAgent() + " app/qo#" + version::AgentVersion();
}

bool IsRegionName(std::string_view region) {
  // The region becomes part of a host name, so it must be a single label: "us-east-2" passes,
  // while "a.b", "a/b", "-a" and an empty name do not.
  static const std::regex kLabel("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  return std::regex_match(region.begin(), region.end(), kLabel);
}

Result<std::string> Endpoint(const STS& sts) {
  // An override is used exactly as given, and the region's name is then not checked.
  if (!sts.endpoint.empty()) return sts.endpoint;
  // Call signs with the same fallback region. The two must stay equal, or the signature's scope
  // would not match the endpoint.
  std::string region = sts.region.empty() ? "us-east-2" : sts.region;
  if (!IsRegionName(region)) {
    return Failf("the STS region {:?} is not an AWS region name", region);
  }
  return fmt::format("https://sts.{}.amazonaws.com/", region);
}

Result<std::string> Call(const Context& ctx, const STS& sts, Form form,
                         const SigningKeys* keys, Time now) {
  QO_ASSIGN_OR_RETURN(std::string url, Endpoint(sts));
  // Puts Version second, after Action; the index 0 for an empty form keeps the insert within
  // bounds.
  form.insert(form.begin() + (form.empty() ? 0 : 1), {"Version", "2011-06-15"});
  http::Request request;
  request.ctx = ctx;
  request.method = "POST";
  request.url = url;
  request.headers.Set("Content-Type", kContentType);
  request.headers.Set("User-Agent", sts.user_agent.empty() ? AppUserAgent() : sts.user_agent);
  request.body = EncodeForm(form);
  // The encoded body now holds the values, so the plain copies can go. The names are kept, as they
  // are not secret.
  for (auto& [name, value] : form) Wipe(value);
  // Callers pass no keys when the assertion or token in the form is itself the proof of identity.
  // Signing comes after the headers and body are set because it hashes them.
  if (keys != nullptr) {
    QO_TRY(Sign(request, *keys, sts.region.empty() ? "us-east-2" : sts.region,
                "sts", now));
  }
  QO_ASSIGN_OR_RETURN(std::shared_ptr<http::RequestSender> sender, SenderOf(sts));
  Result<http::Response> answer = sender->Send(request);
  // Done before the answer is checked, so a failed send clears the body too.
  Wipe(request.body);
  // The payload marks the failure as one of the connection, which Retryable accepts; a failed read
  // of the body gets the same mark.
  if (!answer) return Fail(std::move(answer).error().WithPayload(TransportError{}));
  // Asks for one byte over the limit, so that an answer of exactly 1048576 bytes can be told from
  // a longer one.
  Result<std::string> body = http::ReadAtMost(*answer, kMaxAnswer + 1);
  if (!body) return Fail(std::move(body).error().WithPayload(TransportError{}));
  if (body->size() > kMaxAnswer) {
    return Failf("the STS answer is larger than {} bytes", kMaxAnswer);
  }
  if (answer->status < 200 || answer->status > 299) {
    return Fail(FailureOf(answer->status, *body));
  }
  return std::move(*body);
}

std::string ExtractElement(std::string_view answer, std::string_view name) {
  Result<pugi::xml_document> doc = Parse(answer);
  // Unreadable XML and a missing element both give an empty string, so callers cannot tell them
  // apart.
  return doc ? TextOf(*doc, name) : std::string();
}

Result<Credentials> ReadCredentials(std::string_view call, std::string_view answer) {
  QO_ASSIGN_OR_RETURN(pugi::xml_document doc, Parse(answer));
  pugi::xml_node creds = Find(doc, "Credentials");
  Credentials out;
  out.access_key_id = TextOf(creds, "AccessKeyId");
  out.secret_access_key = TextOf(creds, "SecretAccessKey");
  out.session_token = TextOf(creds, "SessionToken");
  std::string expiration = TextOf(creds, "Expiration");
  Result<Time> when = ParseRFC3339(expiration);
  // One check covers a missing Credentials element, empty keys and an unreadable expiration. An
  // empty session token is let through.
  if (!creds || out.access_key_id.empty() || out.secret_access_key.empty() ||
      !when) {
    return Failf("{} returned no credentials", call);
  }
  out.expiration = *when;
  return out;
}

Result<Credentials> AssumeRoleWithSAML(const Context& ctx, const STS& sts,
                                       std::string_view role_arn,
                                       std::string_view provider_arn,
                                       Duration duration,
                                       std::string_view saml_xml) {
  Form form = {{"Action", "AssumeRoleWithSAML"},
               {"RoleArn", std::string(role_arn)},
               {"PrincipalArn", std::string(provider_arn)},
               {"SAMLAssertion", Base64Encode(saml_xml)},
               {"DurationSeconds", std::to_string(Seconds(duration))}};
  // The time is a placeholder: without keys nothing is signed and Call does not use it.
  Result<std::string> answer = Call(ctx, sts, std::move(form), nullptr, Time{});
  if (!answer) return Fail(Wrap(std::move(answer).error(), "sts:AssumeRoleWithSAML"));
  Result<Credentials> out = ReadCredentials("sts:AssumeRoleWithSAML", *answer);
  // ReadCredentials has copied the keys out, so the XML that held them can be wiped on success and
  // failure alike.
  Wipe(*answer);
  return out;
}

Result<std::string> SourceIdentity(std::string_view jwt) {
  QO_ASSIGN_OR_RETURN(Json claims, Claims(jwt));
  auto it = claims.find(std::string(kSourceIdentityClaim));
  if (it == claims.end() || !it->is_string() || it->get<std::string>().empty()) {
    return Failf("the app's token carries no AWS source identity");
  }
  return it->get<std::string>();
}

namespace {

Result<Credentials> WebIdentityCall(const Context& ctx, const STS& sts,
                                    std::string_view role_arn,
                                    std::string_view session_name,
                                    std::string_view jwt, Duration duration) {
  Form form = {{"Action", "AssumeRoleWithWebIdentity"},
               {"RoleArn", std::string(role_arn)},
               {"RoleSessionName", std::string(session_name)},
               {"WebIdentityToken", std::string(jwt)}};
  // Zero means that the caller sets no duration; the field is then left out and STS applies its
  // own default.
  if (duration != Duration::zero()) {
    form.emplace_back("DurationSeconds", std::to_string(Seconds(duration)));
  }
  Result<std::string> answer = Call(ctx, sts, std::move(form), nullptr, Time{});
  if (!answer) {
    return Fail(Wrap(std::move(answer).error(), "sts:AssumeRoleWithWebIdentity"));
  }
  Result<Credentials> out = ReadCredentials("sts:AssumeRoleWithWebIdentity", *answer);
  Wipe(*answer);
  return out;
}

}  // namespace

Result<Credentials> AssumeRoleWithWebIdentityAs(const Context& ctx,
                                                const STS& sts,
                                                std::string_view role_arn,
                                                std::string_view session_name,
                                                std::string_view jwt) {
  return WebIdentityCall(ctx, sts, role_arn, session_name, jwt, Duration::zero());
}

Result<Credentials> AssumeRoleWithWebIdentity(const Context& ctx, const STS& sts,
                                              std::string_view role_arn,
                                              Duration duration,
                                              std::string_view jwt) {
  // The claim becomes the role session name. A token without it fails here, before any request is
  // sent.
  QO_ASSIGN_OR_RETURN(std::string source, SourceIdentity(jwt));
  return WebIdentityCall(ctx, sts, role_arn, source, jwt, duration);
}

bool Retryable(const Error& error) {
  if (const APIError* api = As<APIError>(error)) {
    static constexpr std::string_view kCodes[] = {
        "Throttling", "ThrottlingException", "IDPCommunicationError"};
    // These codes are worth another try whatever the status, so "Throttling" with status 400 is
    // retried while "AccessDenied" with 403 is not.
    if (std::find(std::begin(kCodes), std::end(kCodes), api->code) != std::end(kCodes)) {
      return true;
    }
    return api->status >= 500 || api->status == 429;
  }
  if (const HTTPStatusError* http = As<HTTPStatusError>(error)) {
    return http->status >= 500 || http->status == 429;
  }
  // Errors with none of the three payloads, such as an answer over the size limit, are not
  // retried.
  return As<TransportError>(error) != nullptr;
}

Time SAMLExpiry(std::string_view document) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(
      document.data(), document.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) return Time{};
  // Takes the earliest NotOnOrAfter on any element: with 10:05 and 11:00 of the same day the
  // result is 10:05. Values that do not parse are skipped, and without a usable one the result is
  // Time{}.
  std::optional<Time> earliest;
  struct Walker : pugi::xml_tree_walker {
    std::optional<Time>* earliest;
    bool for_each(pugi::xml_node& node) override {
      if (node.type() != pugi::node_element) return true;
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        if (LocalName(a.name()) != "NotOnOrAfter") continue;
        Result<Time> t = ParseRFC3339(a.value());
        if (t && (!*earliest || *t < **earliest)) *earliest = *t;
      }
      // Returning true keeps the traversal going; false would end it and could miss an earlier
      // time.
      return true;
    }
  } walker;
  walker.earliest = &earliest;
  doc.traverse(walker);
  return earliest.value_or(Time{});
}

Time TokenExpiry(std::string_view token) {
  Result<Json> claims = Claims(token);
  if (!claims) return Time{};
  auto it = claims->find("exp");
  // Time{} stands for "no known expiry" and also covers a token that does not decode, an exp
  // written as a fraction or string, a zero, and a value TimeOfUnix cannot represent.
  if (it == claims->end() || !it->is_number_integer()) return Time{};
  int64_t exp = it->get<int64_t>();
  if (exp == 0) return Time{};
  return TimeOfUnix(exp, 0).value_or(Time{});
}

}  // namespace qo::aws
