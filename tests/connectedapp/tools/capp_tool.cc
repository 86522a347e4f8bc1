// qo_capp_tool: the connected-app rules from the command line, for tests and
// for comparing with outside peers.
//
//   qo_capp_tool read saml2|oidc|<n>   params bytes on stdin; prints
//       {"mode","mode_name","unknown"} (exit 0) or
//       {"code","args","message","causes"} (exit 1)
//   qo_capp_tool check <operation>     hex-encoded values, one a line; one
//       JSON answer a line
//   qo_capp_tool layout <identifier>   the template's layout message, encoded
//   qo_capp_tool unicode all           every code point ICU assigns (but
//       surrogates): "<hex> <category> <plain text> <session-tag text>"
#include <unicode/uchar.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "base/hex.h"
#include "base/json.h"
#include "base/reason.h"
#include "base/strings.h"
#include "connectedapp/awsarn.h"
#include "connectedapp/catalogue.h"
#include "connectedapp/items.h"
#include "connectedapp/mailbox.h"
#include "connectedapp/read.h"
#include "connectedapp/saml2names.h"
#include "connectedapp/saml2validate.h"
#include "connectedapp/wif.h"
#include "frame/http.h"

namespace qo {
namespace {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

void CauseCodes(const Error& error, Json& out) {
  for (const Error& cause : error.Causes()) {
    if (const reason::Reason* r = reason::Own(cause)) out.push_back(r->code);
    CauseCodes(cause, out);
  }
}

Json Refusal(const Error& error) {
  Json out = Json::object();
  const reason::Reason* own = reason::Of(error);
  out["code"] = own ? own->code : "";
  out["args"] = own ? Json(own->args) : Json::array();
  out["message"] = error.Text();
  Json causes = Json::array();
  // The codes below the outermost reason, outermost first.
  const Error* top = &error;
  while (reason::Own(*top) == nullptr && !top->Causes().empty()) {
    top = &top->Causes()[0];
  }
  CauseCodes(*top, causes);
  out["causes"] = causes;
  return out;
}

Json Answer(const Status& status) {
  if (status) return Json{{"ok", true}};
  return Refusal(status.error());
}

int Read(const std::string& protocol_word) {
  int protocol = 0;
  if (protocol_word == "saml2") {
    protocol = appmodel::kProtocolSAML2;
  } else if (protocol_word == "oidc") {
    protocol = appmodel::kProtocolOIDC;
  } else {
    try {
      protocol = std::stoi(protocol_word);
    } catch (const std::exception&) {
      std::cerr << "qo_capp_tool: protocol " << Quote(protocol_word)
                << " is not saml2, oidc or a number\n";
      return 2;
    }
  }
  std::string bytes((std::istreambuf_iterator<char>(std::cin)),
                    std::istreambuf_iterator<char>());
  cav1::ConnectedAppParams params;
  if (!params.ParseFromString(bytes)) {
    std::cout << FormatJSONCompact(Json{{"code", ""},
                                        {"args", Json::array()},
                                        {"message", "the params do not decode"},
                                        {"causes", Json::array()}})
              << "\n";
    return 1;
  }
  Result<appmodel::App> app = connectedapp::ReadAppParams(protocol, std::move(params));
  if (!app) {
    std::cout << FormatJSONCompact(Refusal(app.error())) << "\n";
    return 1;
  }
  Json unknown = Json::array();
  for (const cav1::Field* field : app->Unknown()) unknown.push_back(field->name());
  std::cout << FormatJSONCompact(Json{{"mode", static_cast<int>(app->GetMode())},
                                      {"mode_name", appmodel::ModeName(app->GetMode())},
                                      {"unknown", unknown}})
            << "\n";
  return 0;
}

Json Bool(bool value) { return Json{{"value", value}}; }
Json Text(std::string value) { return Json{{"value", std::move(value)}}; }

Json URLFields(std::string_view value) {
  Result<http::URL> url = http::ParseURL(value);
  if (!url) return Json{{"error", url.error().Text()}};
  return Json{{"scheme", url->scheme},
              {"host", url->unescaped_host},
              {"hostname", http::Hostname(*url)},
              {"path", url->decoded_path},
              {"raw_path", url->needs_raw_path},
              {"clean", http::CleanPath(url->decoded_path)}};
}

Json GCPParts(std::string_view value) {
  auto parts = wif::GCPAudienceProvider(value);
  if (!parts) return Json{{"matched", false}};
  return Json{{"matched", true},
              {"project_number", parts->project_number},
              {"pool_id", parts->pool_id},
              {"provider_id", parts->provider_id}};
}

Json Account(const Result<std::string>& account) {
  if (account) return Json{{"ok", true}, {"account", *account}};
  return Refusal(account.error());
}

Json Mailbox(std::string_view value) {
  auto parsed = mailbox::Parse(value);
  if (!parsed) return Json{{"parsed", false}, {"bare", false}};
  return Json{{"parsed", true},
              {"name", parsed->display_name ? Json(*parsed->display_name) : Json()},
              {"address", parsed->address},
              {"bare", mailbox::IsBareAddress(value)}};
}

using Check = std::function<Json(std::string_view)>;

const std::map<std::string, Check>& Checks() {
  static const auto* checks = new std::map<std::string, Check>{
      {"quote", [](std::string_view v) { return Text(Quote(v)); }},
      {"plain_text", [](std::string_view v) { return Bool(wif::PlainText(v)); }},
      {"session_tag_text",
       [](std::string_view v) { return Bool(connectedapp::IsSessionTagText(v)); }},
      {"url", URLFields},
      {"audience_owner",
       [](std::string_view v) { return Text(std::string(wif::AudienceCloud(v))); }},
      {"generic_audience",
       [](std::string_view v) { return Answer(wif::ValidateGenericAudience(v)); }},
      {"generic_subject",
       [](std::string_view v) { return Answer(wif::ValidateGenericSubject(v)); }},
      {"derived_subject",
       [](std::string_view v) { return Answer(wif::ValidateDerivedSubject(v)); }},
      {"aws_role_arn",
       [](std::string_view v) { return Answer(wif::ValidateAWSRoleARN(v)); }},
      {"gcp_project_number",
       [](std::string_view v) { return Answer(wif::ValidateGCPProjectNumber(v)); }},
      {"gcp_pool_id", [](std::string_view v) { return Answer(wif::ValidateGCPPoolID(v)); }},
      {"gcp_provider_id",
       [](std::string_view v) { return Answer(wif::ValidateGCPProviderID(v)); }},
      {"gcp_service_account",
       [](std::string_view v) { return Answer(wif::ValidateGCPServiceAccount(v)); }},
      {"azure_tenant_id",
       [](std::string_view v) { return Answer(wif::ValidateAzureTenantID(v)); }},
      {"azure_client_id",
       [](std::string_view v) { return Answer(wif::ValidateAzureClientID(v)); }},
      {"gcp_audience",
       [](std::string_view v) { return Answer(wif::ValidateGCPAudience(v)); }},
      {"gcp_audience_provider", GCPParts},
      {"extra_claim_name",
       [](std::string_view v) { return Answer(wif::ValidateExtraClaimName(v)); }},
      {"azure_correlation_id",
       [](std::string_view v) { return Text(wif::AzureCorrelationID(v)); }},
      {"parse_role",
       [](std::string_view v) {
         auto account = awsarn::ParseRole(v);
         return account ? Json{{"ok", true}, {"account", *account}} : Json{{"ok", false}};
       }},
      {"role_arn",
       [](std::string_view v) { return Account(saml2validate::ValidateRoleARN(v)); }},
      {"saml_provider_arn",
       [](std::string_view v) {
         return Account(saml2validate::ValidateSAMLProviderARN(v));
       }},
      {"aws_sign_in_url",
       [](std::string_view v) { return Bool(saml2names::IsAWSSignInURL(v)); }},
      {"aws_commercial_sign_in_url",
       [](std::string_view v) { return Bool(saml2names::IsAWSCommercialSignInURL(v)); }},
      {"aws_audience", [](std::string_view v) { return Bool(saml2names::IsAWSAudience(v)); }},
      {"name_id_email",
       [](std::string_view v) {
         return Answer(saml2validate::ValidateNameID(saml2validate::kNameIDEmail, v));
       }},
      {"name_id_persistent",
       [](std::string_view v) {
         return Answer(
             saml2validate::ValidateNameID(saml2validate::kNameIDPersistent, v));
       }},
      {"attribute_name",
       [](std::string_view v) { return Answer(saml2validate::ValidateAttributeName(v)); }},
      {"attribute_value",
       [](std::string_view v) { return Answer(saml2validate::ValidateAttributeValue(v)); }},
      {"mailbox", Mailbox},
      {"session_tag_key",
       [](std::string_view v) { return Answer(connectedapp::CheckSessionTagKey(v)); }},
      {"session_tag_value",
       [](std::string_view v) { return Answer(connectedapp::CheckSessionTagValue(v)); }},
      // The checks a session tag of a read app goes through.
      {"tag-key",
       [](std::string_view v) { return Answer(connectedapp::ValidateSessionTagKey(v)); }},
      {"tag-value",
       [](std::string_view v) { return Answer(connectedapp::ValidateSessionTagValue(v)); }},
  };
  return *checks;
}

int CheckLines(const std::string& operation) {
  auto it = Checks().find(operation);
  if (it == Checks().end()) {
    std::cerr << "qo_capp_tool: unknown check " << Quote(operation) << "; one of:";
    for (const auto& [name, check] : Checks()) std::cerr << " " << name;
    std::cerr << "\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::optional<std::string> value = HexDecode(TrimSpace(line));
    if (!value) {
      std::cerr << "qo_capp_tool: a line is not hex: " << Quote(line) << "\n";
      return 2;
    }
    std::cout << FormatJSONCompact(it->second(*value)) << "\n";
  }
  return 0;
}

int Layout(const std::string& identifier) {
  const connectedapp::AppTemplate* t = connectedapp::FindTemplate(identifier);
  if (t == nullptr) {
    std::cerr << "qo_capp_tool: no template " << Quote(identifier) << "\n";
    return 2;
  }
  std::string bytes;
  if (t->saml2_layout) {
    t->saml2_layout->SerializeToString(&bytes);
  } else {
    t->oidc_layout->SerializeToString(&bytes);
  }
  std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return 0;
}

const char* CategoryName(int8_t category) {
  static const char* const kNames[U_CHAR_CATEGORY_COUNT] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No",
      "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po",
      "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  return kNames[category];
}

int Unicode() {
  std::string out;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    int8_t category = u_charType(static_cast<UChar32>(c));
    if (category == U_UNASSIGNED) continue;
    std::string text;
    AppendRune(text, c);
    out += fmt::format("{:x} {} {} {}\n", static_cast<uint32_t>(c),
                       CategoryName(category), wif::PlainText(text) ? 1 : 0,
                       connectedapp::IsSessionTagText(text) ? 1 : 0);
  }
  std::cout << out;
  return 0;
}

}  // namespace
}  // namespace qo

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qo_capp_tool read saml2|oidc|<n> | check <operation> | "
                 "layout <identifier>\n";
    return 2;
  }
  std::string verb = argv[1];
  if (verb == "read") return qo::Read(argv[2]);
  if (verb == "check") return qo::CheckLines(argv[2]);
  if (verb == "layout") return qo::Layout(argv[2]);
  if (verb == "unicode") return qo::Unicode();
  std::cerr << "qo_capp_tool: unknown verb " << qo::Quote(verb) << "\n";
  return 2;
}
