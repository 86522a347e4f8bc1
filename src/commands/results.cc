#include "commands/results.h"

#include <sys/stat.h>

#include "base/base64.h"
#include "base/json.h"
#include "commands/token_cmd.h"
#include "commands/azure_cmd.h"
#include "frame/scope.h"
#include "commands/record_printers.h"
#include "commands/openpgp_cmd.h"
#include "commands/ssh_agent.h"
#include "commands/vault_ref.h"
#include "commands/vault_ssh_cmd.h"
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

namespace {

// Prints the output bytes of one function.
using OutputPrinter = Status (*)(frame::Invocation&, std::string_view function,
                                 std::string_view output);

// The default form of an output: one standard Base64 line, or
// {"output": ...}.
Status PrintBase64(frame::Invocation& inv, std::string_view,
                   std::string_view output) {
  std::string text = Base64Encode(output);
  if (inv.json) {
    Json doc = Json::object();
    doc["output"] = text;
    return inv.PrintJSON(doc);
  }
  return termtext::Fprintf(inv.Out(), "{}\n", text);
}

// A printer that needs only the output.
template <Status (*Print)(frame::Invocation&, std::string_view)>
Status ByOutput(frame::Invocation& inv, std::string_view, std::string_view output) {
  return Print(inv, output);
}

// The printer of each function whose output has a form of its own. A row
// without a printer prints the default form until the commands of that
// function bring theirs.
struct OutputRow {
  std::string_view function;
  OutputPrinter print;
};
constexpr OutputRow kOutputPrinters[] = {
    {"quellora.solana/sign", PrintWalletSignature},
    {"quellora.bitcoin/sign", PrintWalletSignature},
    {"quellora.ethereum/sign", PrintWalletSignature},
    {"quellora.rawsign/sign", ByOutput<PrintSignature>},
    {"quellora.rawsign/sign-multi", ByOutput<PrintSignatures>},
    {"quellora.ssh/mint-cert", ByOutput<PrintSSHCertificate>},
    {"quellora.totp/mint-code", ByOutput<PrintTOTPCodes>},
    {"quellora.x509/sign-cert", ByOutput<PrintCertificate>},
    {"quellora.wif/sign-in-app", ByOutput<PrintSignIn>},
    {"quellora.saml2/sign-in-app", ByOutput<PrintSignIn>},
    {"quellora.openpgp/sign-openpgp", PrintOpenPGPSignature},  // the armored signature
    {"quellora.openpgp/decrypt-openpgp", PrintSessionKey},     // the session key
};

}  // namespace

Status PrintOutput(frame::Invocation& inv, std::string_view function,
                   std::string_view output) {
  for (const OutputRow& row : kOutputPrinters) {
    if (row.function == function && row.print != nullptr) {
      return row.print(inv, function, output);
    }
  }
  return PrintBase64(inv, function, output);
}

Status PrintSecret(frame::Invocation& inv,
                   const qodaemon::TicketResult* result) {
  if (result != nullptr && result->has_ended()) {
    return Fail(frame::Ended(result->ended()));
  }
  if (result != nullptr && result->has_azure_session()) {
    const qodaemon::AzureSession& session = result->azure_session();
    QO_TRY(PrintAzureSession(inv, session, false));
    return termtext::Fprintf(
        inv.Err(), "Run {} to sign in az with it.\n",
        scope::Command(inv.machine, fmt::format("azure login {}", session.profile())));
  }
  if (result != nullptr && result->has_aws_session()) {
    return PrintAWSSession(inv, result->aws_session());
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
    const qodaemon::CreatedRecord& created = result.created();
    Json doc = Json::object();
    doc["id"] = created.record_id();
    doc["revision"] = created.revision();
    return Changed(inv, doc, fmt::format("Created record {}.", created.record_id()));
  }
  if (!result.deleted_record_id().empty()) {
    Json doc = Json::object();
    doc["id"] = result.deleted_record_id();
    return Changed(inv, doc,
                   fmt::format("Deleted record {}.", result.deleted_record_id()));
  }
  if (result.has_output()) return PrintOutput(inv, function, result.output());
  if (result.has_ssh_certificate()) {
    return PrintSSHAgentCert(inv, result.ssh_certificate());
  }
  return PrintSecret(inv, &result);
}

}  // namespace qo::commands
