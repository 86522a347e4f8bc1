// Following approval tickets: reading a stream of ticket events, waiting with
// --timeout, signals and --cancel-request-on-timeout, and turning a ticket's
// end into the command's error and exit code.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "frame/root.h"
#include "frame/termtext.h"

namespace qo::frame {

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

// Exit code of a request that was denied or cancelled.
inline constexpr int kExitDenied = 77;

inline constexpr Sentinel kErrTimedOut{"the --timeout ended"};
inline constexpr Sentinel kErrSignalled{"qo got the signal"};

// The command's error for a ticket that ended in `state` (with the ticket's
// reason, which may be empty): denied and cancelled exit 77; expired, no
// longer collectible and failed exit 1.
Error Ended(std::string_view id, std::string_view state,
            std::string_view reason);
Error Ended(const qodaemon::Ticket& ticket);

// The ticket as the command line shows it (keys in order; empty optional
// ones left out).
Json TicketJSON(const qodaemon::Ticket& ticket);
// The ticket's id as a line on standard output, or its JSON document.
Status PrintTicket(Invocation& inv, const qodaemon::Ticket& ticket);

// The signal's name in messages: "interrupt", "terminated", "hangup", else
// "signal <n>".
std::string SignalName(int signo);

// Runs the command's function inside the waiting frame.
Status RunWaiting(Invocation& inv, RunFunc run,
                  std::span<const std::string> args);

// A pending ticket joins the tickets waited for (arming the timer and the
// signal catcher while RunWaiting runs).
void WaitFor(Invocation& inv, const qodaemon::Ticket& ticket);
// The ticket with that id leaves them.
void Collected(Invocation& inv, const std::string& id);
// The cause of the cancellation of the invocation's context is the --timeout
// or a signal.
bool Interrupted(const Invocation& inv);

// The tickets a command waits for.
struct WaitingTickets {
  std::vector<qodaemon::Ticket> list;
};

namespace internal {
// The waiting frame's timer and signal catcher (frame/waitframe.cc).
void ArmTimer(Invocation& inv);
void ArmCatcher(Invocation& inv);
void StopTimerAndCatcher(Invocation& inv);
// Ends the waiting period: its timer and catcher actions no longer run.
void ReleaseWait(Invocation& inv);
}  // namespace internal

// Reads a stream of messages that each hold one ticket event, until its
// result; closes the stream on every way out. `Stream` offers Receive(),
// Msg(), Err() and Close(); `event_of` gives a message's event.
template <typename Stream, typename EventOf>
Result<qodaemon::TicketResult> AwaitTicket(Invocation& inv, Stream& stream,
                                           EventOf event_of);

namespace internal {
// One event of a stream: a result ends the wait (given); a ticket is waited
// for (nullopt), or ends the command with --no-wait.
Result<std::optional<qodaemon::TicketResult>> OnTicketEvent(
    Invocation& inv, const qodaemon::TicketEvent& event, std::string& seen);
}  // namespace internal

template <typename Stream, typename EventOf>
Result<qodaemon::TicketResult> AwaitTicket(Invocation& inv, Stream& stream,
                                           EventOf event_of) {
  struct Closer {
    Stream& stream;
    ~Closer() { stream.Close(); }
  } closer{stream};
  std::string seen;
  while (stream.Receive()) {
    QO_ASSIGN_OR_RETURN(
        std::optional<qodaemon::TicketResult> result,
        internal::OnTicketEvent(inv, event_of(stream.Msg()), seen));
    if (result) return std::move(*result);
  }
  if (auto failure = stream.Err()) return Fail(*failure);
  return Failf("unexpected EOF");
}

}  // namespace qo::frame
