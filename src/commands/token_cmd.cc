#include "commands/token_cmd.h"

#include "base/duration.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "frame/cli.h"
#include "frame/humantime.h"
#include "frame/termtext.h"
#include "quellora/vaultuse/v1/typed_create_wif_authority.pb.h"
#include "quellora/vaultuse/v1/typed_sign_in_connected_app.pb.h"
#include "vaultuse/outputs.h"

namespace qo::commands {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

constexpr std::string_view kConnectedAppKind = "connected-app";
// Where a held value goes when text output refuses it: the JSON form
// carries any token or response unchanged.
constexpr std::string_view kJSONRetry = "vault ticket watch {ticket} --output json";
// The expiry JSON prints for a result without one: readers parse the member
// as a time, so it is always one.
constexpr std::string_view kNoExpiry = "1970-01-01T00:00:00Z";
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The bytes on stdout exactly as they are.
Status WriteOutput(frame::Invocation& inv, std::string_view bytes) {
  Status written = inv.Out().Write(bytes);
  if (!written) return Fail(Wrap(std::move(written).error(), "writing the output"));
  return Ok();
}

Error NoToken() { return Errorf("the app answered with no token"); }

Result<vault::Target> Resolve(frame::Invocation& inv, const vault::Browser& browser,
                              std::string_view raw) {
  return ResolveRef(inv, browser, raw);
}

}  // namespace

Result<cav1::ConnectedAppParams> AppParams(frame::Invocation& inv,
                                           const vault::Browser& browser,
                                           const vault::Target& target) {
  QO_TRY(RequireKind(target, kConnectedAppKind));
  cav1::ConnectedAppParams params;
  QO_TRY(RecordParams(inv, browser, target, params));
  return params;
}

Result<cav1::ConnectedAppParams> OIDCApp(frame::Invocation& inv,
                                         const vault::Browser& browser,
                                         const vault::Target& target) {
  QO_ASSIGN_OR_RETURN(cav1::ConnectedAppParams params,
                      AppParams(inv, browser, target));
  if (!params.has_oidc()) {
    return Failf("{} is a SAML app: qo token signs in to OIDC apps only",
                 target.Display());
  }
  return params;
}

Result<std::vector<cav1::FieldValue>> SignInValues(
    frame::Invocation& inv, const cav1::ConnectedAppParams& params) {
  std::vector<cav1::FieldValue> values;
  std::string text = inv.FlagValue("duration");
  if (!text.empty()) {
    Result<Duration> duration = ParseDuration(text);
    if (!duration) {
      return Fail(Wrapf(std::move(duration).error(), "--duration {}", Quote(text)));
    }
    const cav1::Field* chosen = nullptr;
    int modifiable = 0;
    for (const cav1::Field& field : params.fields()) {
      if (field.has_duration_field() && field.duration_field().has_modifiable()) {
        if (modifiable++ == 0) chosen = &field;
      }
    }
    if (modifiable != 1) {
      return Failf("this app has no lifetime to choose: drop --duration");
    }
    // Whole seconds toward zero and the rest in nanoseconds, one sign; the
    // service judges the range.
    int64_t nanos = duration->count();
    cav1::FieldValue value;
    value.set_name(chosen->name());
    google::protobuf::Duration* d = value.mutable_duration_value()->mutable_value();
    d->set_seconds(nanos / kNanosPerSecond);
    d->set_nanos(static_cast<int32_t>(nanos % kNanosPerSecond));
    values.push_back(std::move(value));
  }
  std::vector<std::string> fields =
      inv.cmd != nullptr ? inv.cmd->GetStringArray("field") : std::vector<std::string>{};
  for (const std::string& field : fields) {
    size_t eq = field.find('=');
    if (eq == std::string::npos) {
      return Failf("--field {}: want NAME=VALUE", Quote(field));
    }
    cav1::FieldValue value;
    value.set_name(field.substr(0, eq));
    value.mutable_string_value()->set_value(field.substr(eq + 1));
    values.push_back(std::move(value));
  }
  return values;
}

Result<std::string> SubmitSignIn(frame::Invocation& inv, const vault::Target& target,
                                 std::vector<cav1::FieldValue> values, bool oidc) {
  vuv1::SignInConnectedAppRequest request;
  vuv1::SignInConnectedAppRequest::Base* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_app_id(target.NodeID());
  cav1::SignInAppInput* input = base->mutable_input();
  for (cav1::FieldValue& value : values) *input->add_values() = std::move(value);
  // The daemon takes the function from which protocol is present, so the
  // SAML message is set even when both of its flags are empty.
  if (oidc) {
    input->mutable_oidc();
  } else {
    cav1::SAML2SignIn* saml2 = input->mutable_saml2();
    saml2->set_acs(inv.FlagValue("acs"));
    saml2->set_in_response_to(inv.FlagValue("in-response-to"));
  }
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      Submit(inv, kSignInProcedure, request,
             oidc ? kOIDCSignInFunction : kSAML2SignInFunction, target.Display()));
  // A result of another kind carries no output: the printers refuse it.
  return result.has_output() ? result.output() : std::string();
}

Status PrintToken(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(cav1::SignInAppResult result, vaultuse::ReadSignIn(output));
  if (!result.has_oidc() || result.oidc().token().empty()) return Fail(NoToken());
  const cav1::OIDCSignInResult& oidc = result.oidc();
  const std::string& token = oidc.token();
  std::optional<std::string> expires;
  if (oidc.has_expires_at()) {
    expires = FormatUnixRFC3339(oidc.expires_at().seconds(), oidc.expires_at().nanos());
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["expires_at"] = expires ? *expires : std::string(kNoExpiry);
    doc["token"] = token;
    return inv.PrintJSON(doc);
  }
  // A token the terminal-safe cleaning would change is not printed at all:
  // a program reading stdout would get a token the service never minted.
  if (termtext::Clean(token) != token) {
    inv.held_retry = kJSONRetry;
    return Failf("the token holds control characters: qo prints it only with --output json");
  }
  QO_TRY(WriteOutput(inv, token + "\n"));
  if (expires) {
    return termtext::Fprintf(
        inv.Err(), "The token works until {}.\n",
        humantime::Local(inv.sys->now(), oidc.expires_at().seconds()));
  }
  return Ok();
}

Status PrintSignIn(frame::Invocation& inv, std::string_view output) {
  QO_ASSIGN_OR_RETURN(cav1::SignInAppResult result, vaultuse::ReadSignIn(output));
  if (!result.has_saml2()) return PrintToken(inv, output);
  const cav1::SAML2SignInResult& saml2 = result.saml2();
  const std::string& xml = saml2.saml_response_xml();
  if (xml.empty()) return Fail(NoToken());
  // JSON would write invalid bytes as U+FFFD and change the signed bytes.
  if (!IsValidUtf8(xml)) {
    return Failf("the SAML response is not UTF-8 text, so qo can't print it unchanged");
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["acs"] = saml2.acs();
    doc["saml_response_xml"] = xml;
    return inv.PrintJSON(doc);
  }
  if (!frame::PrintsInert(xml)) {
    inv.held_retry = kJSONRetry;
    return Failf(
        "the SAML response holds control characters: qo prints it only with "
        "--output json");
  }
  QO_TRY(termtext::Fprintf(inv.Err(), "Post this SAML response to {}.\n", saml2.acs()));
  QO_TRY(WriteOutput(inv, xml));
  if (xml.back() != '\n') QO_TRY(WriteOutput(inv, "\n"));
  return Ok();
}

Status RunToken(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, Resolve(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(cav1::ConnectedAppParams params, OIDCApp(inv, browser, target));
  QO_ASSIGN_OR_RETURN(std::vector<cav1::FieldValue> values, SignInValues(inv, params));
  QO_ASSIGN_OR_RETURN(std::string output,
                      SubmitSignIn(inv, target, std::move(values), true));
  return PrintToken(inv, output);
}

Status RunAppSignIn(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, Resolve(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(cav1::ConnectedAppParams params, AppParams(inv, browser, target));
  QO_ASSIGN_OR_RETURN(std::vector<cav1::FieldValue> values, SignInValues(inv, params));
  QO_ASSIGN_OR_RETURN(std::string output,
                      SubmitSignIn(inv, target, std::move(values), params.has_oidc()));
  return PrintSignIn(inv, output);
}

Status RunWIFCreate(frame::Invocation& inv, std::span<const std::string> args) {
  const bool allow_free_form =
      inv.cmd != nullptr && inv.cmd->GetBool("allow-free-form-tokens");
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(auto made, NewRecordCommon(inv, browser, args[0]));
  auto& [parent, common] = made;
  vuv1::CreateWIFAuthorityRequest request;
  vuv1::CreateWIFAuthorityRequest::Base* base = request.mutable_base();
  base->set_vault_id(parent.vault_id);
  *base->mutable_common() = common;
  base->set_allow_free_form_tokens(allow_free_form);
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, kCreateIssuerProcedure, request,
                             kCreateIssuerFunction, args[0]));
  return PrintNewRecord(inv, browser, parent, common.name(),
                        result.has_created() ? &result.created() : nullptr);
}

Status RunAppCreate(frame::Invocation&, std::span<const std::string>) {
  return Failf(
      "qo doesn't create connected apps. Create the app from the catalog in the "
      "web app");
}

}  // namespace qo::commands
