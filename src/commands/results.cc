#include "commands/results.h"

#include <sys/stat.h>

#include "base/base64.h"
#include "base/json.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"
#include "frame/waiting.h"

namespace qo::commands {

std::string TicketWhat(const qodaemon::Ticket& t) {
  if (!t.aws_profile().empty()) return "AWS sign-in for profile " + t.aws_profile();
  if (!t.azure_profile().empty()) {
    return "Azure sign-in for profile " + t.azure_profile();
  }
  if (t.function() == "quellora.identity/release") return "release " + t.subject();
  return t.function() + " " + t.subject();
}

Status PrintOutput(frame::Invocation& inv, std::string_view,
                   std::string_view output) {
  // The printers of signatures, certificates, codes and sign-ins come with
  // their commands; until then every output prints in the default form.
  std::string text = Base64Encode(output);
  if (inv.json) {
    Json doc = Json::object();
    doc["output"] = text;
    return inv.PrintJSON(doc);
  }
  return termtext::Fprintf(inv.Out(), "{}\n", text);
}

Status PrintSecret(frame::Invocation& inv,
                   const qodaemon::TicketResult* result) {
  if (result != nullptr && result->has_ended()) {
    return Fail(frame::Ended(result->ended()));
  }
  if (result != nullptr && (result->has_aws_session() || result->has_azure_session())) {
    return Failf("this release of qo cannot print a cloud session yet");
  }
  std::string value = result != nullptr ? result->secret() : "";
  QO_TRY(inv.RefuseOnTerminal("secret", value));
  std::string out = inv.FlagValue("out");
  if (!out.empty()) {
    QO_TRY(fsutil::WriteFile(out, value, 0600));
    return termtext::Fprintf(inv.Err(), "Wrote the secret to {}.\n", out);
  }
  if (inv.json) {
    Json doc = Json::object();
    Json parsed = Json::parse(value, nullptr, false);
    if (parsed.is_discarded()) {
      doc["value"] = value;
    } else {
      doc["value"] = std::move(parsed);
    }
    return inv.PrintJSON(doc);
  }
  if (value.empty() || value.back() != '\n') value.push_back('\n');
  Status written = inv.Out().Write(value);
  if (!written) return Fail(Wrap(std::move(written).error(), "writing the secret"));
  return Ok();
}

Status PrintResult(frame::Invocation& inv, std::string_view function,
                   const qodaemon::TicketResult& result) {
  if (result.has_created()) {
    if (inv.json) {
      Json doc = Json::object();
      doc["id"] = result.created().record_id();
      doc["revision"] = result.created().revision();
      return inv.PrintJSON(doc);
    }
    return termtext::Fprintf(inv.Out(), "Created record {}.\n",
                             result.created().record_id());
  }
  if (!result.deleted_record_id().empty()) {
    if (inv.json) {
      Json doc = Json::object();
      doc["id"] = result.deleted_record_id();
      return inv.PrintJSON(doc);
    }
    return termtext::Fprintf(inv.Out(), "Deleted record {}.\n",
                             result.deleted_record_id());
  }
  if (result.has_output()) return PrintOutput(inv, function, result.output());
  if (result.has_ssh_certificate()) {
    return Failf("this release of qo cannot print an SSH certificate yet");
  }
  return PrintSecret(inv, &result);
}

}  // namespace qo::commands
