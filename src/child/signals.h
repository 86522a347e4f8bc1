// Running a command as qo's child in the foreground while qo passes on the
// signals it catches: the relay of one child.
#pragma once

#include <signal.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "frame/system.h"

namespace qo::child {

// The signals qo catches while the child runs: interrupt, terminate, and the
// terminal's hang-up (so that closing the terminal still lets qo delete what
// it made for the child).
inline constexpr std::array<int, 3> kCaught = {SIGINT, SIGTERM, SIGHUP};

// What to start: the program's path, its arguments (argument zero as the
// user typed it) and its whole environment.
struct Command {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

class Signals {
 public:
  // Takes the caught signals through the seam's relay from now until Stop;
  // a seam without a relay takes none.
  explicit Signals(const frame::System& sys);
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // The number of a signal taken and not yet passed on, without waiting.
  std::optional<int> Pending();
  // Starts the command, passes on every signal taken until it ends (one that
  // the kernel raised for the terminal's group has reached the child already)
  // and gives its exit code: the status, or 128 plus the signal that ended
  // it. Errors: "starting %s: %w", "waiting for %s: %w" (the path).
  Result<int> Run(const Command& cmd);
  // Gives the signals back their dispositions.
  void Stop();

 private:
  std::unique_ptr<frame::SignalRelay> relay_;
};

}  // namespace qo::child
