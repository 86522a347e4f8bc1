// Waiting for a ticket's end, handing out its result once, and the ticket
// listing, inspection, cancellation, removal and clean-up behind the ticket
// commands.

#include "engine/engine.h"
#include "engine/waiter.h"
#include "frame/scope.h"
#include "tickets/poll.h"
#include "tickets/state.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

constexpr auto kKeptFor = std::chrono::hours(24);

}  // namespace

Result<v1::TicketResult> Engine::Wait(const Context& ctx, std::string_view id) {
  while (true) {
    QO_ASSIGN_OR_RETURN(Subscribed subscribed, Subscribe(ctx, id));
    if (subscribed.result) return *std::move(subscribed.result);
    std::shared_ptr<Waiter> waiter = std::move(subscribed.waiter);
    Context::Subscription done = ctx.OnDone([waiter] {
      std::lock_guard lock(waiter->mu);
      waiter->cv.notify_all();
    });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->delivered || ctx.Done(); });
    if (!waiter->delivered) {
      lock.unlock();
      Unsubscribe(id, waiter);
      return Fail(ctx.Err().value_or(Error::New("the wait ended")));
    }
    if (waiter->result) return *std::move(waiter->result);
    std::optional<Error> value = waiter->value;
    lock.unlock();
    if (value) return Fail(*std::move(value));
  }
}

Result<Engine::Subscribed> Engine::Subscribe(const Context& ctx,
                                             std::string_view id) {
  std::lock_guard lock(ticket_mu_);
  QO_ASSIGN_OR_RETURN(tickets::Pending record, LoadTicket(id));
  if (record.state != tickets::kPending) {
    QO_ASSIGN_OR_RETURN(v1::TicketResult result, HandOut(ctx, record));
    return Subscribed{nullptr, std::move(result)};
  }
  QO_TRY(AdmitTicket(record));
  if (Stopped()) return Fail(ErrStopped(record.id));
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard engine_lock(mu_);
    waiters_[record.id].push_back(waiter);
  }
  Follow(record);
  return Subscribed{std::move(waiter), std::nullopt};
}

void Engine::Unsubscribe(std::string_view id,
                         const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return;
  std::erase(it->second, waiter);
  if (it->second.empty()) waiters_.erase(it);
}

Status Engine::AdmitTicket(const tickets::Pending& record) {
  Result<account::Record> account = AccountRecord(record.account_id);
  if (!account) {
    if (book_.NotFound(account.error())) {
      return Fail(Error::Rpc(
          Code::kFailedPrecondition,
          fmt::format("request {} is of an account that qo does not have "
                      "here: for a service account's request, set "
                      "QO_SERVICE_ACCOUNT as for the request",
                      record.id)));
    }
    return Ok();
  }
  if (opts_.admit) return (*opts_.admit)(account->env);
  return Ok();
}

Result<v1::TicketResult> Engine::HandOut(const Context& ctx,
                                         const tickets::Pending& record) {
  v1::TicketResult result;
  Integrations& hooks = *opts_.integrations;
  if (record.state != tickets::kReleased) {
    *result.mutable_ended() = TicketProto(record);
  } else if (record.aws) {
    std::optional<v1::AWSSession> live = hooks.LiveAWS(record.aws->profile);
    if (live) {
      *result.mutable_aws_session() = std::move(*live);
    } else {
      result = FailedResult(
          record, fmt::format("the AWS session of profile {} ended: run {}",
                              record.aws->profile,
                              LoginCommand("aws", record.aws->profile)));
    }
  } else if (record.azure && record.outcome.empty()) {
    const std::string& profile = record.azure->profile;
    std::optional<AzureEntry> live = hooks.LiveAzure(profile);
    if (live && AzureMadeByTicket(*live, record)) {
      *result.mutable_azure_session() = std::move(live->session);
    } else if (live) {
      result = FailedResult(
          record, fmt::format("a later sign-in replaced the Azure session of "
                              "profile {}: run {}",
                              profile, LoginCommand("azure", profile)));
    } else {
      result = FailedResult(
          record, fmt::format("the Azure session of profile {} ended: run {}",
                              profile, LoginCommand("azure", profile)));
    }
  } else if (record.ssh) {
    QO_ASSIGN_OR_RETURN(result, hooks.SSHCertResult(record));
  } else {
    Outcome outcome;
    if (!outcome.ParseFromString(record.outcome)) {
      return Failf("decoding the stored outcome: the bytes are not an "
                   "encoded {}",
                   outcome.GetTypeName());
    }
    Result<v1::TicketResult> used = UseResult(ctx, record, outcome);
    if (!used && record.azure && Is(used.error(), kErrJWTExpired)) {
      result = FailedResult(record, used.error().Text());
    } else if (!used) {
      return Fail(std::move(used).error());
    } else {
      result = std::move(*used);
    }
  }
  if (result.has_secret() || result.has_output()) {
    result.set_kept(true);
    log().Info("ticket result handed out, kept until the client writes it",
               {{"ticket", record.id}});
    return result;
  }
  QO_TRY(opts_.store->Delete(tickets::EntryName(record.ticket_id)));
  RememberGone(record);
  log().Info("ticket collected", {{"ticket", record.id}, {"state", record.state}});
  return result;
}

void Engine::HandToWaiters(const Context& ctx, const tickets::Pending& record) {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(record.id);
    if (it == waiters_.end()) return;
    waiting = std::move(it->second);
    waiters_.erase(it);
  }
  // No waiter can join meanwhile: subscribing takes ticket_mu_, held here.
  Result<v1::TicketResult> handed = HandOut(ctx, record);
  for (const std::shared_ptr<Waiter>& w : waiting) {
    if (handed) {
      w->Hand(*handed);
    } else {
      w->Send(handed.error());
    }
  }
}

void Engine::RememberGone(const tickets::Pending& record) {
  std::lock_guard lock(mu_);
  auto [it, added] = gone_.insert_or_assign(record.id, TicketProto(record));
  if (!added) return;
  gone_order_.push_back(record.id);
  if (gone_order_.size() > kGoneKept) {
    gone_.erase(gone_order_.front());
    gone_order_.pop_front();
  }
}

std::optional<v1::Ticket> Engine::Gone(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = gone_.find(id);
  if (it == gone_.end()) return std::nullopt;
  return it->second;
}

Status Engine::ForgetTicket(std::string_view id) {
  std::lock_guard lock(ticket_mu_);
  Result<tickets::Pending> loaded = LoadTicket(id);
  if (!loaded) {
    // Every waiter of a kept value forgets it: the first forget deleted it.
    if (CodeOf(loaded.error()) == Code::kNotFound && Gone(id)) return Ok();
    return Fail(std::move(loaded).error());
  }
  tickets::Pending record = *std::move(loaded);
  if (record.state == tickets::kPending) {
    std::string cancel = scope::TicketCommand(
        opts_.machine, "vault ticket cancel {ticket}", record.id);
    return Fail(Error::Rpc(
        Code::kFailedPrecondition,
        fmt::format("request {} still waits for approval: {} cancels it",
                    record.id, cancel)));
  }
  QO_TRY(opts_.store->Delete(tickets::EntryName(record.ticket_id)));
  RememberGone(record);
  log().Info("ticket collected", {{"ticket", record.id}, {"state", record.state}});
  return Ok();
}

Result<std::vector<v1::Ticket>> Engine::Tickets(
    std::vector<account::Aside>* aside) {
  QO_TRY(GC());
  QO_ASSIGN_OR_RETURN(std::vector<tickets::Pending> all, AllTickets(aside));
  std::vector<v1::Ticket> out;
  out.reserve(all.size());
  for (const tickets::Pending& record : all) out.push_back(TicketProto(record));
  return out;
}

Result<v1::Ticket> Engine::Ticket(std::string_view id) {
  QO_ASSIGN_OR_RETURN(tickets::Pending record, LoadTicket(id));
  return TicketProto(record);
}

Result<v1::Ticket> Engine::ShowTicket(const Context& ctx, std::string_view id) {
  QO_ASSIGN_OR_RETURN(tickets::Pending record, LoadTicket(id));
  if (record.state != tickets::kPending) return TicketProto(record);
  QO_ASSIGN_OR_RETURN(std::optional<v1::Ticket> seen, Check(ctx, record));
  return AfterCheck(id, seen);
}

Result<std::optional<v1::Ticket>> Engine::Check(const Context& ctx,
                                                const tickets::Pending& record) {
  tickets::Follower follower = FollowerOf(record);
  QO_ASSIGN_OR_RETURN(std::optional<Outcome> outcome,
                      follower.Check(ctx, record));
  if (!outcome) return std::optional<v1::Ticket>();
  Status resolved = Resolve(ctx, record.ticket_id, *outcome);
  // The follower may have recorded this end first and its waiters taken
  // the record: the end stands all the same.
  if (!resolved && !opts_.store->NotFound(resolved.error())) {
    return Fail(std::move(resolved).error());
  }
  tickets::State state = tickets::StateOf(&*outcome);
  v1::Ticket seen = TicketProto(record);
  seen.set_state(std::string(state.state));
  seen.set_reason(state.reason);
  return std::optional<v1::Ticket>(std::move(seen));
}

Result<v1::Ticket> Engine::AfterCheck(std::string_view id,
                                      const std::optional<v1::Ticket>& seen) {
  Result<tickets::Pending> again = LoadTicket(id);
  if (again) return TicketProto(*again);
  if (CodeOf(again.error()) != Code::kNotFound) {
    return Fail(std::move(again).error());
  }
  if (std::optional<v1::Ticket> gone = Gone(id)) return *std::move(gone);
  if (seen) return *seen;
  return Fail(std::move(again).error());
}

Result<v1::Ticket> Engine::CancelTicket(const Context& ctx, std::string_view id,
                                        std::string_view reason) {
  QO_ASSIGN_OR_RETURN(tickets::Pending record, LoadTicket(id));
  if (record.state != tickets::kPending) {
    return Fail(Error::Rpc(Code::kFailedPrecondition,
                           fmt::format("ticket {} already ended: {}",
                                       record.id, record.state)));
  }
  QO_ASSIGN_OR_RETURN(account::Record account, AccountRecord(record.account_id));
  QO_TRY(CancelOnServer(ctx, account, record, reason));
  QO_ASSIGN_OR_RETURN(std::optional<v1::Ticket> seen, Check(ctx, record));
  return AfterCheck(id, seen);
}

Status Engine::CancelOnServer(const Context& ctx, const account::Record& account,
                              const tickets::Pending& record,
                              std::string_view reason) {
  // The one call that may run under the ticket mutex (a drop makes it).
  TicketCancelScope cancelling;
  QO_ASSIGN_OR_RETURN(AccountClient client, TicketClient(account));
  auto [call_ctx, cancel] =
      WithTimeout(WithEnding(ctx), tickets::kCancelTimeout);
  AssertMayCallNetwork("a ticket's cancellation");
  Result<vuv1::CancelResponse> answer = client.use->Cancel(
      call_ctx,
      tickets::CancelRequest(record.vault_id, record.ticket_id, reason));
  cancel();
  if (!answer) return Fail(Explain(account, std::move(answer).error()));
  return Ok();
}

Result<DroppedTickets> Engine::DropTickets(const Context& ctx,
                                           const account::Record& account) {
  std::lock_guard lock(ticket_mu_);
  QO_ASSIGN_OR_RETURN(std::vector<tickets::Pending> all, AllTickets());
  DroppedTickets dropped;
  for (const tickets::Pending& record : all) {
    if (record.account_id != account.id) continue;
    StopFollower(record.id);
    if (record.state == tickets::kPending) {
      Status cancelled = CancelOnServer(ctx, account, record,
                                        tickets::kReasonAccountRemoved);
      if (cancelled) {
        dropped.cancelled.push_back(record.id);
      } else {
        dropped.warnings.push_back(
            fmt::format("ticket {} stays pending on the server: {}", record.id,
                        cancelled.error().Text()));
      }
    }
    QO_TRY(opts_.store->Delete(tickets::EntryName(record.ticket_id)));
    Notify(record.id, std::nullopt);
  }
  return dropped;
}

Status Engine::GC() {
  std::lock_guard lock(ticket_mu_);
  QO_ASSIGN_OR_RETURN(std::vector<tickets::Pending> all, AllTickets());
  Time now = Now();
  for (const tickets::Pending& record : all) {
    if (record.state == tickets::kPending) continue;
    if (now - record.ended_at > kKeptFor) {
      QO_TRY(opts_.store->Delete(tickets::EntryName(record.ticket_id)));
    }
  }
  return Ok();
}

Status Engine::Resume() {
  // A store that opens no ticket at all (its state key is gone or cannot be
  // read) does not stop the start: the daemon serves on, and every call that
  // needs the store says what is wrong and what helps.
  Status collected = GC();
  Result<std::vector<tickets::Pending>> held =
      collected ? AllTickets() : Result<std::vector<tickets::Pending>>(
                                     Fail(collected.error()));
  if (!held) {
    log().Error("the held tickets cannot be read; qo starts without them",
                {{"error", held.error().Text()}});
    return Ok();
  }
  const std::vector<tickets::Pending>& all = *held;
  for (const tickets::Pending& record : all) {
    if (record.state == tickets::kPending) Follow(record);
  }
  if (!all.empty()) {
    log().Info("tickets resumed", {{"held", static_cast<int64_t>(all.size())}});
  }
  return Ok();
}

}  // namespace qo::engine
