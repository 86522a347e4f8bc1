#include "frame/waiting.h"

#include <csignal>
#include <algorithm>
#include <string>

#include "base/duration.h"
#include "base/timefmt.h"
#include "base/timer_queue.h"
#include "frame/scope.h"

namespace qo::frame {
namespace {

constexpr auto kCancelBudget = std::chrono::seconds(15);

std::string WatchCommand(const Invocation& inv, const std::string& id) {
  return scope::TicketCommand(inv.machine, "vault ticket watch {ticket}", id);
}

// Runs an action on the timer's or the catcher's thread only while the
// waiting period that armed it lasts: every end of a period grows the epoch
// under the same mutex.
template <typename Action>
auto Guarded(Invocation& inv, Action action) {
  std::shared_ptr<WaitState> state = inv.wait;
  uint64_t epoch;
  {
    std::lock_guard lock(state->mu);
    epoch = state->epoch;
  }
  return [state, epoch, action = std::move(action)](auto... args) {
    std::lock_guard lock(state->mu);
    if (state->epoch == epoch) action(args...);
  };
}

std::function<void()> DuringWait(Invocation& inv, std::function<void()> action) {
  return Guarded(inv, std::move(action));
}

std::function<void(int)> DuringWaitWithSignal(Invocation& inv,
                                              std::function<void(int)> action) {
  return Guarded(inv, std::move(action));
}

void ArmTimer(Invocation& inv) {
  if (inv.timeout <= Duration::zero() || inv.wait->timer) return;
  if (!inv.wait->deadline) {
    inv.wait->deadline =
        SaturatingAdd(std::chrono::steady_clock::now(), inv.timeout);
  }
  Error cause = Error::WithCause(
      fmt::format("{} after {}", kErrTimedOut.text(), FormatDuration(inv.timeout)),
      Error::From(kErrTimedOut));
  CancelFunc interrupt = inv.interrupt;
  inv.wait->timer = TimerQueue::Global().At(
      *inv.wait->deadline,
      DuringWait(inv, [interrupt, cause] { interrupt.Cancel(cause); }));
}

void ArmCatcher(Invocation& inv) {
  if (inv.wait->stop_signals || !inv.sys->notify_signals) return;
  CancelFunc interrupt = inv.interrupt;
  inv.wait->stop_signals = inv.sys->notify_signals(
      DuringWaitWithSignal(inv, [interrupt](int signo) {
        interrupt.Cancel(Error::WithCause(
            fmt::format("{} {}", kErrSignalled.text(), SignalName(signo)),
            Error::From(kErrSignalled)));
      }));
}

void StopTimerAndCatcher(Invocation& inv) {
  if (inv.wait->timer) {
    TimerQueue::Global().Cancel(*inv.wait->timer);
    inv.wait->timer.reset();
  }
  if (inv.wait->stop_signals) {
    std::function<void()> stop = std::move(inv.wait->stop_signals);
    inv.wait->stop_signals = nullptr;
    stop();
  }
}

void ReleaseWait(Invocation& inv) {
  {
    std::lock_guard lock(inv.wait->mu);
    ++inv.wait->epoch;
  }
  StopTimerAndCatcher(inv);
}

// Cancels the tickets waited for; those that did not end cancelled stay.
void CancelWaited(Invocation& inv, const Error& cause) {
  if (!inv.cancel_ticket) {
    (void)termtext::Fprintf(inv.Err(),
                            "warning: qo could not cancel the requests: {}\n",
                            Error::New("no daemon client is available"));
    return;
  }
  auto [ctx, cancel] = WithTimeout(WithoutCancel(inv.base), kCancelBudget);
  std::vector<qodaemon::Ticket> kept;
  for (const qodaemon::Ticket& ticket : inv.wait->waiting) {
    Result<qodaemon::Ticket> answer = inv.cancel_ticket(
        inv, ctx, ticket.id(), "the requester stopped waiting: " + cause.Text());
    if (!answer) {
      (void)termtext::Fprintf(inv.Err(),
                              "warning: qo could not cancel request {}: {}\n",
                              ticket.id(), answer.error());
      kept.push_back(ticket);
    } else if (answer->state() == "cancelled") {
      (void)termtext::Fprintf(inv.Err(), "Cancelled request {}.\n", ticket.id());
    } else {
      kept.push_back(ticket);
    }
  }
  cancel();
  inv.wait->waiting = std::move(kept);
}

Status StopWaiting(Invocation& inv, const Error& cause) {
  if (inv.cancel_on_timeout) {
    CancelWaited(inv, cause);
    if (inv.wait->waiting.empty()) {
      return Fail(Error::Coded(
          kExitDenied,
          Error::WithCause(cause.Text() + ": qo cancelled the request", cause)));
    }
  }
  QO_TRY(termtext::Fprintf(inv.Err(), "qo stopped waiting: {}.\n", cause));
  for (const qodaemon::Ticket& ticket : inv.wait->waiting) {
    QO_TRY(PrintTicket(inv, ticket));
    QO_TRY(termtext::Fprintf(inv.Err(),
                             "Request {} waits for approval: {} collects it.\n",
                             ticket.id(), WatchCommand(inv, ticket.id())));
  }
  return Fail(Error::From(kErrPending));
}

}  // namespace

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(signo);
  }
}

Error Ended(std::string_view id, std::string_view state,
            std::string_view reason) {
  std::string suffix = reason.empty() ? "" : ": " + std::string(reason);
  if (state == "denied") {
    return Error::Coded(kExitDenied,
                        Errorf("request {} was denied{}", id, suffix));
  }
  if (state == "cancelled") {
    return Error::Coded(kExitDenied, Errorf("request {} was cancelled", id));
  }
  if (state == "expired") {
    return Errorf("request {} expired before anyone approved it", id);
  }
  if (state == "release_expired") {
    return Errorf(
        "the result of request {} is no longer collectible: it was released "
        "more than a day ago",
        id);
  }
  return Errorf("request {} failed{}", id, suffix);
}

Error Ended(const qodaemon::Ticket& ticket) {
  return Ended(ticket.id(), ticket.state(), ticket.reason());
}

Json TicketJSON(const qodaemon::Ticket& ticket) {
  Json out = Json::object();
  out["id"] = ticket.id();
  out["account"] = ticket.account();
  out["vault_id"] = ticket.vault_id();
  out["function"] = ticket.function();
  out["subject"] = ticket.subject();
  out["state"] = ticket.state();
  if (!ticket.reason().empty()) out["reason"] = ticket.reason();
  Time submitted = Time(std::chrono::seconds(ticket.submitted_at().seconds()) +
                        std::chrono::nanoseconds(ticket.submitted_at().nanos()));
  out["submitted"] = FormatRFC3339(submitted);
  if (!ticket.flow_id().empty()) out["flow_id"] = ticket.flow_id();
  if (!ticket.aws_profile().empty()) out["aws_profile"] = ticket.aws_profile();
  if (!ticket.azure_profile().empty()) {
    out["azure_profile"] = ticket.azure_profile();
  }
  return out;
}

Status PrintTicket(Invocation& inv, const qodaemon::Ticket& ticket) {
  if (inv.json) return inv.PrintJSON(TicketJSON(ticket));
  return termtext::Fprintf(inv.Out(), "{}\n", ticket.id());
}

void WaitFor(Invocation& inv, const qodaemon::Ticket& ticket) {
  if (ticket.state() != "pending") return;
  {
    std::lock_guard lock(inv.wait->mu);
    for (const qodaemon::Ticket& waited : inv.wait->waiting) {
      if (waited.id() == ticket.id()) return;
    }
    inv.wait->waiting.push_back(ticket);
  }
  if (inv.wait->in_run) {
    ArmCatcher(inv);
    ArmTimer(inv);
  }
}

void Collected(Invocation& inv, const std::string& id) {
  bool none_left;
  {
    std::lock_guard lock(inv.wait->mu);
    auto& waiting = inv.wait->waiting;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const qodaemon::Ticket& t) {
                                   return t.id() == id;
                                 }),
                  waiting.end());
    none_left = waiting.empty();
    if (none_left) ++inv.wait->epoch;
  }
  if (none_left) StopTimerAndCatcher(inv);
}

bool Interrupted(const Invocation& inv) {
  std::optional<Error> cause = inv.ctx.Cause();
  return cause && (Is(*cause, kErrTimedOut) || Is(*cause, kErrSignalled));
}

Status RunWaiting(Invocation& inv, RunFunc run,
                  std::span<const std::string> args) {
  Context outer = inv.ctx;
  auto [ctx, interrupt] = WithCancel(outer);
  inv.ctx = ctx;
  inv.interrupt = interrupt;
  inv.wait->in_run = true;
  struct Restore {
    Invocation& inv;
    Context outer;
    ~Restore() {
      ReleaseWait(inv);
      inv.ctx = outer;
      inv.interrupt = CancelFunc();
      inv.wait->in_run = false;
    }
  } restore{inv, outer};
  Status result = run(inv, args);
  if (!result && !inv.wait->waiting.empty() && Interrupted(inv)) {
    ReleaseWait(inv);
    return StopWaiting(inv, *inv.ctx.Cause());
  }
  return result;
}

namespace internal {

Result<std::optional<qodaemon::TicketResult>> OnTicketEvent(
    Invocation& inv, const qodaemon::TicketEvent& event, std::string& seen) {
  if (!event.warning().empty()) {
    QO_TRY(termtext::Fprintf(inv.Err(), "{}\n", event.warning()));
  }
  if (event.has_result()) {
    Collected(inv, seen);
    if (event.result().kept() && !seen.empty()) inv.held_tickets.push_back(seen);
    return std::optional<qodaemon::TicketResult>(event.result());
  }
  if (event.has_ticket()) {
    const qodaemon::Ticket& ticket = event.ticket();
    seen = ticket.id();
    if (inv.no_wait) {
      QO_TRY(PrintTicket(inv, ticket));
      return Fail(Error::From(kErrPending));
    }
    WaitFor(inv, ticket);
    if (ticket.state() == "pending") {
      if (inv.standalone) {
        QO_TRY(termtext::Fprintf(inv.Err(), "Request {} waits for approval.\n",
                                 ticket.id()));
      } else {
        QO_TRY(termtext::Fprintf(
            inv.Err(),
            "Request {} waits for approval. Ctrl-C stops waiting. The daemon "
            "keeps the request, and {} collects it.\n",
            ticket.id(), WatchCommand(inv, ticket.id())));
      }
    }
  }
  return std::optional<qodaemon::TicketResult>();
}

}  // namespace internal
}  // namespace qo::frame
