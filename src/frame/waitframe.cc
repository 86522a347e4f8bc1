// The waiting frame around a command's run function: the --timeout timer and
// the signal catcher that interrupt a wait, and the texts of a ticket's end.
// It names no schema type, so that programs without the schema run it; what
// concerns the tickets themselves is in waiting.cc.
#include <csignal>
#include <string>

#include "base/duration.h"
#include "base/timefmt.h"
#include "base/timer_queue.h"
#include "frame/waiting.h"

namespace qo::frame {
namespace {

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

}  // namespace

namespace internal {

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

}  // namespace internal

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
      internal::ReleaseWait(inv);
      inv.ctx = outer;
      inv.interrupt = CancelFunc();
      inv.wait->in_run = false;
    }
  } restore{inv, outer};
  Status result = run(inv, args);
  if (!result && inv.wait->stop_waiting != nullptr && Interrupted(inv)) {
    if (std::optional<Status> stopped =
            inv.wait->stop_waiting(inv, *inv.ctx.Cause())) {
      return std::move(*stopped);
    }
  }
  return result;
}

}  // namespace qo::frame
