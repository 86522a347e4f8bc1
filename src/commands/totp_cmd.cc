// qo vault totp code: the codes of a TOTP seed, minted for a span after the
// approval.

#include <chrono>

#include "base/duration.h"
#include "base/strings.h"
#include "commands/record_printers.h"
#include "commands/runs.h"
#include "commands/submit.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "quellora/vaultuse/v1/typed_mint_totp_code.pb.h"

namespace qo::commands {

Status RunTOTPCode(frame::Invocation& inv, std::span<const std::string> args) {
  // The span is checked first: a bad flag needs no vault call.
  std::string span_text = inv.FlagValue("span");
  std::optional<int64_t> span_seconds;
  if (!span_text.empty()) {
    Result<Duration> span = ParseDuration(span_text);
    using std::chrono::minutes;
    if (!span || *span < minutes(1) || *span > minutes(60) ||
        *span % minutes(1) != Duration::zero()) {
      return Failf("--span {}: want whole minutes from 1m to 1h", Quote(span_text));
    }
    span_seconds = std::chrono::duration_cast<std::chrono::seconds>(*span).count();
  }
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, "totp"));
  ::quellora::vaultuse::v1::MintTOTPCodeRequest request;
  auto* base = request.mutable_base();
  base->set_vault_id(target.vault_id);
  base->set_secret_id(target.NodeID());
  if (span_seconds) {
    base->mutable_span()->set_seconds(*span_seconds);
    base->mutable_span()->set_nanos(0);
  }
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      Submit(inv, "/quellora.vaultuse.v1.VaultUseService/MintTOTPCode",
                             request, "quellora.totp/mint-code", target.Display()));
  return PrintTOTPCodes(inv, result.has_output() ? result.output() : "");
}

}  // namespace qo::commands
