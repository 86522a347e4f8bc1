// The engine's side of the AWS, Azure and SSH integrations: the default
// hooks (which use nothing), the connected-app sign-in that the AWS and Azure
// logins submit, the AWS trade of a released sign-in before its end is
// recorded, and the drop of sign-in tickets at a logout.

#include <openssl/crypto.h>

#include "base/strings.h"
#include "engine/engine.h"
#include "frame/scope.h"
#include "tickets/state.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

bool AzureMadeByTicket(const AzureEntry& entry, const tickets::Pending& ticket) {
  if (!ticket.azure) return false;
  const tickets::AzureAction& a = *ticket.azure;
  return EqualFoldAscii(entry.profile, a.profile) &&
         entry.account_id == ticket.account_id &&
         entry.vault_id == ticket.vault_id && entry.app_id == a.app_id &&
         entry.tenant_id == a.tenant_id && entry.client_id == a.client_id;
}

TicketPick AWSSignInsOf(std::string profile) {
  return [profile = std::move(profile)](const tickets::Pending& t) {
    return t.aws && (profile.empty() || EqualFoldAscii(t.aws->profile, profile));
  };
}

TicketPick AzureSignInsOf(std::string profile) {
  return [profile = std::move(profile)](const tickets::Pending& t) {
    return t.azure &&
           (profile.empty() || EqualFoldAscii(t.azure->profile, profile));
  };
}

// ---- The default hooks: this build uses no released sign-in -------------

Result<AWSCredentials> Integrations::TradeAWS(const Context&,
                                              const tickets::Pending&,
                                              std::string_view) {
  return Failf("this release of qo cannot use a released AWS sign-in");
}

Result<v1::AWSSession> Integrations::SaveAWS(const tickets::Pending&,
                                             const AWSCredentials&) {
  return Failf("this release of qo cannot keep an AWS session");
}

std::optional<v1::AWSSession> Integrations::LiveAWS(std::string_view) {
  return std::nullopt;
}

Result<v1::AzureSession> Integrations::SaveAzure(const Context&,
                                                 const tickets::Pending&,
                                                 std::string_view) {
  return Failf("this release of qo cannot use a released Azure sign-in");
}

std::optional<AzureEntry> Integrations::LiveAzure(std::string_view) {
  return std::nullopt;
}

Result<v1::SSHCertificate> Integrations::CacheSSH(const tickets::Pending&,
                                                  std::string_view) {
  return Failf("this release of qo cannot use a released SSH certificate");
}

Result<v1::TicketResult> Integrations::SSHCertResult(const tickets::Pending&) {
  return Failf("this release of qo cannot collect a released SSH certificate");
}

// ---- The connected-app sign-in ------------------------------------------

Result<Submitted> Engine::SignInApp(
    const Context& ctx, const AppSignIn& request,
    const ::quellora::enclaveservices::connectedapp::v1::SignInAppInput& input,
    std::string_view function,
    const std::function<void(tickets::Pending&)>& stamp) {
  Result<account::Record> picked = Pick(request.account, request.env);
  if (!picked) {
    return Fail(
        Error::Rpc(Code::kFailedPrecondition, std::move(picked).error()));
  }
  QO_ASSIGN_OR_RETURN(AccountClient client, TicketClient(*picked));
  QO_ASSIGN_OR_RETURN(recipient::Keys keys, recipient::New());
  auto [to, warning] = EnvelopeRecipientFor(ctx, client, keys, request.vault_id);
  vuv1::SignInConnectedAppRequest call;
  vuv1::SignInConnectedAppRequest::Base* base = call.mutable_base();
  base->set_vault_id(request.vault_id);
  base->set_app_id(request.app_id);
  *base->mutable_input() = input;
  vuv1::UseOptions* options = base->mutable_options();
  *options->mutable_envelope_recipient() = std::move(to);
  options->set_justification(request.reason);
  Result<vuv1::SignInConnectedAppResponse> answer =
      client.use->SignInConnectedApp(ctx, call);
  if (!answer) return Fail(Explain(client.rec, std::move(answer).error()));
  tickets::Pending record = NewTicket(client.rec, &keys, request.vault_id,
                                      function, request.subject);
  if (stamp) stamp(record);
  QO_ASSIGN_OR_RETURN(Submitted submitted,
                      SubmitOutcome(ctx, std::move(record), answer->outcome()));
  submitted.warning = warning;
  return submitted;
}

// ---- The AWS trade of a released sign-in ---------------------------------

std::optional<tickets::Pending> Engine::ReleasedSignIn(
    std::string_view ticket_id, const Outcome& outcome) {
  if (tickets::StateOf(&outcome).state != tickets::kReleased) {
    return std::nullopt;
  }
  std::lock_guard lock(ticket_mu_);
  Result<Json> entry = opts_.store->Get(tickets::EntryName(ticket_id));
  if (!entry) return std::nullopt;
  Result<tickets::Pending> record = tickets::FromJSON(*entry);
  if (!record || record->state != tickets::kPending || !record->aws) {
    return std::nullopt;
  }
  if (!AccountRecord(record->account_id)) return std::nullopt;
  return std::move(*record);
}

bool Engine::ClaimTrade(std::string_view id) {
  std::lock_guard lock(mu_);
  return trading_.emplace(id).second;
}

void Engine::ReleaseTrade(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = trading_.find(id);
  if (it != trading_.end()) trading_.erase(it);
}

Result<AWSCredentials> Engine::TradeRelease(const Context& ctx,
                                            const tickets::Pending& record,
                                            const Outcome& outcome) {
  // A command that stops waiting must not abort a trade half done.
  Context kept = WithoutCancel(ctx);
  QO_ASSIGN_OR_RETURN(
      std::string plain,
      OpenRelease(record, outcome.has_release_result()
                              ? &outcome.release_result()
                              : nullptr));
  Result<AWSCredentials> credentials =
      opts_.integrations->TradeAWS(kept, record, plain);
  Wipe(plain);
  return credentials;
}

Status Engine::KeepAWS(const tickets::Pending& record,
                       const std::optional<Result<AWSCredentials>>& trade) {
  if (!trade) {
    return Failf("qo did not trade the sign-in with AWS: run qo aws login {} "
                 "again",
                 record.aws ? record.aws->profile : "");
  }
  if (!*trade) return Fail(trade->error());
  QO_ASSIGN_OR_RETURN(v1::AWSSession saved,
                      opts_.integrations->SaveAWS(record, **trade));
  (void)saved;
  return Ok();
}

v1::TicketResult Engine::FailedResult(tickets::Pending record,
                                      std::string reason) const {
  record.state = std::string(tickets::kFailed);
  record.reason = std::move(reason);
  v1::TicketResult result;
  *result.mutable_ended() = TicketProto(record);
  return result;
}

std::string Engine::LoginCommand(std::string_view cloud,
                                 std::string_view profile) const {
  return scope::Command(opts_.machine,
                        fmt::format("{} login {}", cloud, profile));
}

// ---- Logouts -------------------------------------------------------------

Result<std::vector<std::string>> Engine::DropSignIns(const Context& ctx,
                                                     std::string_view reason,
                                                     const TicketPick& pick) {
  std::lock_guard lock(ticket_mu_);
  QO_ASSIGN_OR_RETURN(std::vector<tickets::Pending> all, AllTickets());
  std::vector<std::string> cancelled;
  for (const tickets::Pending& record : all) {
    if (record.state != tickets::kPending && record.state != tickets::kReleased) {
      continue;
    }
    if (!pick(record)) continue;
    if (record.state == tickets::kPending) {
      StopFollower(record.id);
      Result<account::Record> account = AccountRecord(record.account_id);
      Status done = account ? CancelOnServer(ctx, *account, record, reason)
                            : Status(Fail(std::move(account).error()));
      if (done) {
        cancelled.push_back(record.id);
      } else {
        log().Warn("a sign-in stays pending on the server",
                   {{"ticket", record.id}, {"error", done.error().Text()}});
      }
    }
    QO_TRY(opts_.store->Delete(tickets::EntryName(record.ticket_id)));
    Notify(record.id, std::nullopt);
  }
  return cancelled;
}

}  // namespace qo::engine
