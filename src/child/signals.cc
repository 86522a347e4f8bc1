#include "child/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/file.h"
#include "platform/exec.h"

namespace qo::child {

Signals::Signals(const frame::System& sys) {
  if (sys.relay_signals) {
    relay_ = sys.relay_signals(std::vector<int>(kCaught.begin(), kCaught.end()));
  }
}

Signals::~Signals() { Stop(); }

void Signals::Stop() {
  if (relay_) relay_->Stop();
}

std::optional<int> Signals::Pending() {
  if (!relay_) return std::nullopt;
  std::optional<frame::TakenSignal> taken = relay_->Take();
  if (!taken) return std::nullopt;
  return taken->signo;
}

Result<int> Signals::Run(const Command& cmd) {
  QO_ASSIGN_OR_RETURN(std::unique_ptr<platform::ForegroundChild> proc,
                      platform::StartChild(cmd.path, cmd.argv, cmd.env));
  int done = ::eventfd(0, EFD_CLOEXEC);
  std::jthread relay;
  if (relay_ && done >= 0) {
    relay = std::jthread([this, done, child = proc.get()] {
      while (true) {
        pollfd fds[2] = {{done, POLLIN, 0}, {relay_->WaitFd(), POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Signals taken before the end still go to the child.
        while (std::optional<frame::TakenSignal> taken = relay_->Take()) {
          if (taken->from_terminal) continue;
          (void)child->Signal(taken->signo);
        }
        if (fds[0].revents != 0) return;
      }
    });
  }
  Result<int> code = proc->Wait();
  if (done >= 0) {
    uint64_t one = 1;
    (void)!::write(done, &one, sizeof one);
  }
  if (relay.joinable()) relay.join();
  if (done >= 0) ::close(done);
  if (!code) {
    return Fail(Wrapf(std::move(code).error(), "waiting for {}", cmd.path));
  }
  return *code;
}

}  // namespace qo::child
