// The OS seam: every contact of a command with the operating system, the
// clock, the environment and the standard streams goes through one record,
// so that tests run commands against a fake one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/env.h"
#include "frame/form.h"
#include "frame/fsutil.h"
#include "platform/exec.h"

namespace qo::install {
struct PkgHost;
struct MSIHost;
}  // namespace qo::install

namespace qo::frame {

// A signal a relay took: its number, and whether the kernel raised it for
// the terminal's process group (Ctrl-C, a hang-up) rather than a
// process sending it.
struct TakenSignal {
  int signo = 0;
  bool from_terminal = false;
};

// A catcher that keeps taking its signals until stopped, for a parent that
// passes them on to its child. Signals ignored when it was made stay ignored.
class SignalRelay {
 public:
  virtual ~SignalRelay() = default;
  // Readable while a taken signal waits; -1 when there is nothing to poll.
  virtual int WaitFd() const = 0;
  // The next taken signal, without waiting.
  virtual std::optional<TakenSignal> Take() = 0;
  // Gives the signals their dispositions back; further calls do nothing.
  virtual void Stop() = 0;
};

struct System {
  std::shared_ptr<Writer> out;  // standard output
  std::shared_ptr<Writer> err;  // standard error
  std::shared_ptr<Reader> in;   // standard input
  std::string goos = "linux";
  std::string goarch = "amd64";
  // An unset variable gives the empty text.
  std::function<std::string(std::string_view)> getenv;
  std::function<Result<std::string>()> home;
  std::string root = "/";
  int uid = -1;
  bool admin = false;  // the superuser
  std::string sid;     // Windows only
  std::function<std::string(std::string_view)> short_path;
  std::function<bool()> desktop_session;
  std::function<bool()> all_users_task;
  std::function<Result<std::vector<fsutil::Writer>>(std::string_view)>
      untrusted_writers;
  std::string pipe_tag;
  std::function<Result<std::string>()> executable;
  std::shared_ptr<platform::Runner> runner;
  std::function<Time()> now;
  // Standard input and standard error are both terminals.
  std::function<bool()> terminal;
  std::function<bool()> stdout_terminal;
  std::function<bool()> stderr_terminal;
  // Empty: waiters use a real timer that ends early with the context.
  std::function<Status(const Context&, Duration)> sleep;
  std::function<Result<std::string>()> shell_parent;
  const env::Resolver* envs = nullptr;
  std::function<bool()> interactive_session;
  std::function<Result<std::string>(std::string_view)> look_path;
  // The Entra ID endpoint's base URL; empty: Microsoft's public cloud.
  std::string entra_url;
  std::function<Status(std::string_view)> open_browser;
  std::string version;  // version::Info::String()
  int platform = 5;     // the version service's PLATFORM_LINUX
  // A uniformly random duration in [0, d); d must be positive.
  std::function<Duration(Duration)> jitter;
  std::function<std::string()> root_home;
  // Delivers the interrupt and terminate signals to `on_signal` (the first
  // one only; a further signal gets the default handling) until the
  // returned function stops the delivery. Empty: no catching.
  std::function<std::function<void()>(std::function<void(int)> on_signal)>
      notify_signals;
  // The same for a daemon, which also takes the hang-up signal as a stop:
  // it has no terminal whose loss should kill it without its clean-up.
  std::function<std::function<void()>(std::function<void(int)> on_signal)>
      notify_daemon_signals;
  // The OS steps of the package installer's actions (defined with them).
  std::shared_ptr<const install::PkgHost> pkg;
  // The OS steps of the Windows Installer's actions.
  std::shared_ptr<const install::MSIHost> msi;
  // The process environment, entries in their order ("NAME=value"; a name
  // may occur more than once).
  std::function<std::vector<std::string>()> environ;
  // Takes the given signals until the relay is stopped; one at a time with
  // notify_signals' catcher, never both. Empty: no relaying.
  std::function<std::unique_ptr<SignalRelay>(const std::vector<int>& signals)>
      relay_signals;
  // Runs a sign-in form on an input and an output. Empty: no form can be
  // shown.
  FormHook form;
};

// Sets what RealSystem fills the installer steps with; the program sets it
// before the command line runs.
void SetRealPkgHost(std::function<std::shared_ptr<const install::PkgHost>()> make);
void SetRealMSIHost(std::function<std::shared_ptr<const install::MSIHost>(
                        std::shared_ptr<platform::Runner>)>
                        make);

// Sets the form RealSystem installs; the program sets it before the command
// line runs.
void SetRealForm(FormHook form);
// This program is the core behind a launcher in the same folder whose name is
// this program's without `suffix` ("qo" for "qo-core"): the real system's
// executable is the launcher's path, so that what qo writes down or starts
// (units, ssh settings, the daemon) runs the launcher; where no such launcher
// is there, this program's own.
void SetLauncherSuffix(std::string_view suffix);

// The record for this process, filled once by the entry.
System RealSystem();

// Whether the file descriptor is a terminal (isatty: a character device such
// as /dev/null is not).
bool IsTerminal(int fd);

}  // namespace qo::frame
