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

// The tickets waited for, made on first use; called under the frame's mutex
// or where only the command's thread runs.
std::vector<qodaemon::Ticket>& Tickets(Invocation& inv) {
  if (!inv.wait->waiting) inv.wait->waiting = std::make_shared<WaitingTickets>();
  return inv.wait->waiting->list;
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
  for (const qodaemon::Ticket& ticket : Tickets(inv)) {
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
  Tickets(inv) = std::move(kept);
}

Status StopWaiting(Invocation& inv, const Error& cause) {
  if (inv.cancel_on_timeout) {
    CancelWaited(inv, cause);
    if (Tickets(inv).empty()) {
      return Fail(Error::Coded(
          kExitDenied,
          Error::WithCause(cause.Text() + ": qo cancelled the request", cause)));
    }
  }
  QO_TRY(termtext::Fprintf(inv.Err(), "qo stopped waiting: {}.\n", cause));
  for (const qodaemon::Ticket& ticket : Tickets(inv)) {
    QO_TRY(PrintTicket(inv, ticket));
    QO_TRY(termtext::Fprintf(inv.Err(),
                             "Request {} waits for approval: {} collects it.\n",
                             ticket.id(), WatchCommand(inv, ticket.id())));
  }
  return Fail(Error::From(kErrPending));
}

// The hook of the waiting frame for an interrupted wait.
std::optional<Status> StopInterrupted(Invocation& inv, const Error& cause) {
  if (Tickets(inv).empty()) return std::nullopt;
  internal::ReleaseWait(inv);
  return StopWaiting(inv, cause);
}

}  // namespace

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
    inv.wait->stop_waiting = &StopInterrupted;
    std::vector<qodaemon::Ticket>& waiting = Tickets(inv);
    for (const qodaemon::Ticket& waited : waiting) {
      if (waited.id() == ticket.id()) return;
    }
    waiting.push_back(ticket);
  }
  if (inv.wait->in_run) {
    internal::ArmCatcher(inv);
    internal::ArmTimer(inv);
  }
}

void Collected(Invocation& inv, const std::string& id) {
  bool none_left;
  {
    std::lock_guard lock(inv.wait->mu);
    std::vector<qodaemon::Ticket>& waiting = Tickets(inv);
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&](const qodaemon::Ticket& t) {
                                   return t.id() == id;
                                 }),
                  waiting.end());
    none_left = waiting.empty();
    if (none_left) ++inv.wait->epoch;
  }
  if (none_left) internal::StopTimerAndCatcher(inv);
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
