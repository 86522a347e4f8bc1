#include "daemon/service/autostart.h"
#include "daemon/start.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/file.h"
#include "daemon/service/host.h"
#include "daemon/service/launchd.h"
#include "daemon/service/systemd.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"

namespace qo::service {
namespace {

using termtext::Fprintf;

constexpr Duration kStopWait = std::chrono::seconds(10);

std::mutex& MakerMutex() {
  static std::mutex mu;
  return mu;
}
DaemonLinkMaker& Maker() {
  static DaemonLinkMaker maker;
  return maker;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// "sign in" or "log in": the verb of the all-users sentences.
std::string LoginVerb(std::string_view goos) {
  return goos == "windows" ? "sign in" : "log in";
}

// "boot", "sign-in" or "login".
std::string EventWord(std::string_view goos, bool machine) {
  if (machine) return "boot";
  return goos == "windows" ? "sign-in" : "login";
}

// A daemon that answers: its pid; otherwise nullopt (a failed status call
// counts as no answer).
std::optional<int> Answering(DaemonLink& link, const Context& ctx) {
  Result<std::optional<int>> running = link.Running(ctx);
  if (!running) return std::nullopt;
  return *running;
}

Status EnableAllUsersStart(frame::Invocation& inv, const scope::Paths& paths,
                           DaemonService& starter) {
  const std::string& goos = inv.sys->goos;
  if (::unlink(MarkerPath(paths).c_str()) != 0 && errno != ENOENT) {
    Error cause = PathError("remove", MarkerPath(paths), errno);
    return Fail(Wrap(std::move(cause), "turning on the start at sign-in"));
  }
  Result<bool> installed = starter.Installed();
  if (installed && *installed) {
    QO_TRY(starter.Disable(inv.ctx));
    QO_TRY(Fprintf(inv.Err(), "Removed {}: {} replaces it.\n",
                   starter.UnitPath(), AllUsersLabel(goos)));
  }
  if (UnitDisabled(inv, paths)) {
    QO_TRY(Fprintf(inv.Err(),
                   "warning: {} is disabled for all users, so the daemon does "
                   "not start when you log in: run {}\n",
                   "the systemd user unit",
                   "sudo systemctl --global enable quellora.service"));
  } else {
    QO_TRY(Fprintf(inv.Out(), "The daemon starts when you {}, by {}.\n",
                   LoginVerb(goos), AllUsersLabel(goos)));
  }
  QO_ASSIGN_OR_RETURN(std::unique_ptr<DaemonLink> link,
                      MakeDaemonLink(inv, paths));
  QO_ASSIGN_OR_RETURN(std::optional<int> pid, link->Running(inv.ctx));
  if (!pid) {
    QO_ASSIGN_OR_RETURN(pid, link->StartDaemon(inv.ctx));
  }
  return Fprintf(inv.Out(), "The daemon runs now (pid {}).\n", *pid);
}

Status DisableAllUsersStart(frame::Invocation& inv, const scope::Paths& paths,
                            DaemonService& starter) {
  Status made = MakeDirs(paths.state_dir, 0700);
  if (!made) {
    return Fail(Wrapf(std::move(made).error(), "creating {}", paths.state_dir));
  }
  QO_TRY(fsutil::WritePrivateFile(MarkerPath(paths), ""));
  Result<bool> installed = starter.Installed();
  if (installed && *installed) QO_TRY(starter.Disable(inv.ctx));
  QO_ASSIGN_OR_RETURN(std::unique_ptr<DaemonLink> link,
                      MakeDaemonLink(inv, paths));
  if (std::optional<int> pid = Answering(*link, inv.ctx)) {
    QO_TRY(link->Stop(inv.ctx, kStopWait));
    QO_TRY(Fprintf(inv.Err(), "Stopped the daemon (pid {}).\n", *pid));
  }
  return Fprintf(inv.Out(), "The daemon no longer starts when you {}.\n",
                 LoginVerb(inv.sys->goos));
}

}  // namespace

void SetDaemonLinkMaker(DaemonLinkMaker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  Maker() = std::move(maker);
}

Result<std::unique_ptr<DaemonLink>> MakeDaemonLink(frame::Invocation& inv,
                                                   const scope::Paths& paths) {
  DaemonLinkMaker maker;
  {
    std::lock_guard<std::mutex> lock(MakerMutex());
    maker = Maker();
  }
  if (!maker) return daemon::NewDaemonLink(inv, paths);
  return maker(inv, paths);
}

Error NeedsAdministrator(std::string_view goos, std::string_view command) {
  if (goos == "windows") {
    return Errorf(
        "the machine identity needs an administrator: run {} --machine from "
        "an elevated prompt",
        command);
  }
  return Errorf("the machine identity needs root: run sudo {} --machine",
                command);
}

Result<ManagedIdentity> ManagerFor(frame::Invocation& inv,
                                   std::string_view verb) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  if (paths.machine && !inv.sys->admin) {
    return Fail(NeedsAdministrator(
        inv.sys->goos, std::string("qo daemon ") + std::string(verb)));
  }
  QO_ASSIGN_OR_RETURN(std::unique_ptr<DaemonService> starter,
                      ServiceManager(inv, paths));
  if (!starter) {
    return Failf("qo daemon {}: not implemented on {}", verb, inv.sys->goos);
  }
  return ManagedIdentity{std::move(paths), std::move(starter)};
}

bool ManagerStarts(const frame::Invocation& inv, const scope::Paths& paths) {
  const frame::System& sys = *inv.sys;
  if (paths.machine) {
    return sys.goos == "linux" ? SystemdBooted(sys.root) : true;
  }
  if (sys.goos == "windows") {
    return sys.desktop_session && sys.desktop_session();
  }
  if (sys.goos == "darwin") {
    if (!sys.runner) return false;
    return GUISession(inv.ctx, *sys.runner, sys.uid);
  }
  if (sys.goos == "linux") {
    // Without a user manager to hand it to, a running daemon is left alone.
    return UserManagerRuns(sys.getenv ? sys.getenv("XDG_RUNTIME_DIR") : "");
  }
  return true;
}

int64_t LogSize(std::string_view path) {
  struct stat st;
  if (::stat(std::string(path).c_str(), &st) != 0) return 0;
  return st.st_size;
}

Status CheckDaemonExe(const frame::System& sys) {
  if (!sys.executable) return Fail(Error::New("finding the qo binary"));
  Result<std::string> exe = sys.executable();
  if (!exe) return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
  std::string path = DaemonExePath(*exe);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    std::string_view name = *exe;
    size_t cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    return Fail(Wrapf(PathError("stat", path, errno),
                      "qo-daemon.exe is missing next to {}: the logon task and "
                      "the service run it",
                      name));
  }
  return Ok();
}

Status EnableDaemon(frame::Invocation& inv) {
  if (inv.sys->goos == "windows") QO_TRY(CheckDaemonExe(*inv.sys));
  QO_ASSIGN_OR_RETURN(ManagedIdentity id, ManagerFor(inv, "enable"));
  const scope::Paths& paths = id.paths;
  DaemonService& starter = *id.starter;
  const frame::System& sys = *inv.sys;
  if (UsesAllUsersTask(inv, paths)) {
    return EnableAllUsersStart(inv, paths, starter);
  }

  if (paths.machine) {
    if (!sys.executable) return Fail(Error::New("finding the qo binary"));
    Result<std::string> exe = sys.executable();
    if (!exe)
      return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
    QO_TRY(CheckServiceFolder(sys, MachineExecutable(*exe)));
  }

  QO_ASSIGN_OR_RETURN(std::unique_ptr<DaemonLink> link,
                      MakeDaemonLink(inv, paths));
  QO_ASSIGN_OR_RETURN(bool installed, starter.Installed());
  bool manager_starts = ManagerStarts(inv, paths);

  bool stopped = false;
  if (std::optional<int> pid = Answering(*link, inv.ctx);
      pid && manager_starts) {
    QO_TRY(link->Stop(inv.ctx, kStopWait));
    stopped = true;
    if (installed) {
      QO_TRY(Fprintf(inv.Err(),
                     "Stopped the daemon (pid {}), so that the service manager "
                     "starts it again.\n",
                     *pid));
    } else {
      QO_TRY(Fprintf(inv.Err(),
                     "Stopped the daemon that qo started (pid {}), so that the "
                     "service manager runs it.\n",
                     *pid));
    }
  }

  QO_TRY(link->PrepareDirs());
  QO_TRY(fsutil::PrivateDir(DirOf(paths.log_file)));
  int64_t mark = LogSize(paths.log_file);

  if (Status enabled = starter.Enable(inv.ctx); !enabled) {
    // The starter took its unit back; the daemon it was to run comes back
    // as it was.
    QO_TRY(Fprintf(inv.Err(), "The daemon is not enabled: {}.\n",
                   installed ? "the unit stays as it was"
                             : "the unit was removed again"));
    if (stopped) {
      Result<int> again = link->StartDaemon(inv.ctx);
      if (again) {
        QO_TRY(Fprintf(inv.Err(), "Started the daemon again (pid {}).\n",
                       *again));
      } else {
        QO_TRY(Fprintf(inv.Err(),
                       "warning: the daemon did not start again ({}); qo "
                       "daemon start starts it\n",
                       again.error().Text()));
      }
    }
    return enabled;
  }
  QO_TRY(Fprintf(inv.Out(), "Installed {}.\n", starter.UnitPath()));

  if (sys.goos == "windows" && !paths.machine) {
    if (!manager_starts) {
      return Fprintf(inv.Out(),
                     "The daemon starts when you sign in to Windows.\n");
    }
    QO_TRY(starter.Start(inv.ctx));
  }

  QO_ASSIGN_OR_RETURN(int pid, link->WaitRunning(inv.ctx, mark));
  return Fprintf(inv.Out(), "The daemon starts at {}, and runs now (pid {}).\n",
                 EventWord(sys.goos, paths.machine), pid);
}

Status DisableDaemon(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(ManagedIdentity id, ManagerFor(inv, "disable"));
  const scope::Paths& paths = id.paths;
  DaemonService& starter = *id.starter;
  if (UsesAllUsersTask(inv, paths)) {
    return DisableAllUsersStart(inv, paths, starter);
  }

  QO_ASSIGN_OR_RETURN(bool installed, starter.Installed());
  if (!installed) {
    return Fprintf(inv.Out(), "The daemon is not enabled: {} does not exist.\n",
                   starter.UnitPath());
  }
  QO_ASSIGN_OR_RETURN(std::unique_ptr<DaemonLink> link,
                      MakeDaemonLink(inv, paths));
  if (std::optional<int> pid = Answering(*link, inv.ctx)) {
    Status stopped = link->Stop(inv.ctx, kStopWait);
    if (!stopped) {
      QO_TRY(Fprintf(inv.Err(),
                     "warning: the daemon (pid {}) did not stop ({}), so the "
                     "service manager ends it\n",
                     *pid, stopped.error().Text()));
    } else {
      QO_TRY(Fprintf(inv.Err(), "Stopped the daemon (pid {}).\n", *pid));
    }
  }
  QO_TRY(starter.Disable(inv.ctx));
  QO_TRY(Fprintf(inv.Out(), "Removed {}. The daemon no longer starts at {}.\n",
                 starter.UnitPath(), EventWord(inv.sys->goos, paths.machine)));
  if (Answering(*link, inv.ctx)) {
    QO_TRY(Fprintf(inv.Err(),
                   "A daemon still runs. Run qo daemon stop to stop it.\n"));
  }
  return Ok();
}

}  // namespace qo::service
