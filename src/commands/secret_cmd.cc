// qo vault secret get: the release of a generic secret through the backend,
// which makes the one-use recipient keys, follows the ticket and opens the
// sealed value.

#include "commands/results.h"
#include "commands/runs.h"
#include "commands/secret_field.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "frame/waiting.h"

namespace qo::commands {

Status RunSecretGet(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsDir()) return Failf("{} is a folder, not a secret", target.Display());
  const std::string& kind = target.node->record().kind();
  if (kind != "generic-secret") {
    return Failf("{} is a {} record, not a secret", target.Display(), kind);
  }
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::ReleaseSecretRequest request;
  request.set_account(inv.account);
  request.set_vault_id(target.vault_id);
  request.set_secret_id(target.NodeID());
  request.set_subject(target.Display());
  request.set_reason(inv.reason);
  request.set_no_wait(inv.no_wait);
  request.set_env(env);
  QO_ASSIGN_OR_RETURN(
      rpc::Stream<qodaemon::ReleaseSecretResponse> stream,
      client->API().CallStream<qodaemon::ReleaseSecretResponse>(
          inv.ctx, "ReleaseSecret", request));
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      frame::AwaitTicket(inv, stream, [](const qodaemon::ReleaseSecretResponse& m) {
        return m.event();
      }));
  std::string field = inv.FlagValue("field");
  if (!field.empty() && !result.has_ended()) {
    Result<std::string> raw = SecretField(result.secret(), SecretUseCase::kUnspecified,
                                          field, "--field <key>");
    if (!raw) return Fail(Wrapf(std::move(raw).error(), "{}", target.Display()));
    // A --out file takes the field's text as it takes any value: the JSON
    // form would put the secret on the terminal instead of the private file.
    if (inv.json && inv.FlagValue("out").empty()) {
      Json doc = Json::object();
      doc["value"] = Json::parse(*raw);
      return inv.PrintJSON(doc);
    }
    result.set_secret(FieldText(*raw));
  }
  return PrintSecret(inv, &result);
}

}  // namespace qo::commands
