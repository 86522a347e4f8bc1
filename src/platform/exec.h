// Running system tools and finding executables.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qo::platform {

// Runs one command to its end.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Status Run(const Context& ctx, std::string_view name,
                     const std::vector<std::string>& args) = 0;
};

// The payload of a runner's failure when the tool ran and ended with an exit
// status other than 0.
struct ExitStatus {
  int code = 0;
};

// The program's command runner. With `root`, the executable is found in the
// fixed list "/usr/sbin:/usr/bin:/sbin:/bin" and runs with that PATH;
// otherwise it is found through the process's PATH. Standard output and
// standard error are collected together; the command is killed when the
// context ends. A failure reads "<name> <args joined by blanks>: <cause>:
// <trimmed output>".
class ExecRunner : public Runner {
 public:
  explicit ExecRunner(bool root) : root_(root) {}
  Status Run(const Context& ctx, std::string_view name,
             const std::vector<std::string>& args) override;

 private:
  bool root_;
};

// The executable's full path in the first folder of the list (":"-separated)
// that holds a regular file of that name with an execute bit. With no match:
// "looking for %s: %w" when a folder could not be searched for another reason
// than the file's absence (the first such failure), else "<name> is not in
// <list>" (a NotInPath payload).
struct NotInPath {
  std::string name;
  std::string list;
};
Result<std::string> LookIn(std::string_view list, std::string_view name);

// LookIn over the process's PATH. A name with a "/" is not searched for: it
// is the path itself, when that is an executable file.
Result<std::string> LookPath(std::string_view name);

// Starts the executable at `path` with `args` (args[0] is the program's own
// name) and the process environment, on its own: standard streams on the null
// device, a new session (no terminal, signals of ours do not reach it), and no
// descriptor of ours besides. Gives its process id; the caller reaps it.
// Error: "fork/exec <path>: <cause>".
Result<int> StartDetached(std::string_view path,
                          const std::vector<std::string>& args);

// Runs the program `name` (found through the process's PATH) with `args` to
// its end, killed when the context ends, and gives its standard output;
// standard error is kept apart. When the program ran and failed, the error
// reads as its end ("exit status 1", "signal: killed") and carries an
// ExitError payload with what it wrote on standard error (at most 1 MiB of
// each stream is kept). Other failures: those of LookPath, "pipe: %s",
// "fork/exec <path>: %s".
struct ExitError {
  std::string stderr_text;
};
Result<std::string> Output(const Context& ctx, std::string_view name,
                           const std::vector<std::string>& args);

// Runs the executable at `path` with `args` (args[0] is the program's own
// name) to its end: `input` on standard input (the null device when empty),
// written while the output is read, so neither side blocks the other, and a
// child that does not read it does not end qo; the process environment with
// `extra_env` ("NAME=value") after it, so that those entries win; standard
// output and standard error together in `output` (at most 1 MiB kept), also
// on failure; killed with its process group when the context ends; no
// descriptor of ours inherited. A failure reads as its end ("exit status 1",
// with an ExitStatus payload) or "pipe: %s", "fork/exec <path>: %s".
Status RunInput(const Context& ctx, const std::string& path,
                const std::vector<std::string>& args, std::string_view input,
                const std::vector<std::string>& extra_env, std::string* output);

// A program started to run beside qo in the foreground: it shares qo's
// standard streams, process group and session, so the terminal's job control
// and its signals treat both as one job. Reaped once, by WaitChild; signals
// go through its pidfd where the kernel has them, so a process id reused
// after the reaping never gets one.
class ForegroundChild {
 public:
  ForegroundChild(int pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~ForegroundChild();
  ForegroundChild(const ForegroundChild&) = delete;
  ForegroundChild& operator=(const ForegroundChild&) = delete;

  int pid() const { return pid_; }
  // Waits for the end and reaps the child: its exit status, or 128 plus the
  // number of the signal that ended it. Retried on EINTR; another failure is
  // the errno's text.
  Result<int> Wait();
  // Sends the signal; nothing once the child has been reaped.
  Status Signal(int signo);

 private:
  int pid_;
  int pidfd_;  // -1 on a kernel without pidfds
  std::mutex mu_;
  bool reaped_ = false;
};

// Starts the executable at `path` with `argv` (argv[0] as the user typed
// it) and exactly `env`: standard streams, signal mask and ignored signals
// inherited, every other descriptor closed. qo's own SIGCHLD goes back to the
// default first, so that the child's status can be waited for. Error:
// "starting <path>: <cause>".
Result<std::unique_ptr<ForegroundChild>> StartChild(
    const std::string& path, const std::vector<std::string>& argv,
    const std::vector<std::string>& env);

}  // namespace qo::platform
