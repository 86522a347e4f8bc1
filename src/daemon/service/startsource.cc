#include "daemon/service/autostart.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "daemon/service/host.h"
#include "daemon/service/systemd.h"

// What starts the daemon, as far as it can be read without the daemon: the
// parts of autostart.h that the launcher's daemon status also runs.
namespace qo::service {
namespace {

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

std::string MarkerPath(const scope::Paths& paths) {
  return paths.state_dir + "/" + std::string(kAutostartOff);
}

// "the systemd user unit for all users" and its kin.
std::string AllUsersLabel(std::string_view goos) {
  if (goos == "linux") return "the systemd user unit for all users";
  if (goos == "darwin") return "the LaunchAgent for all users";
  return "the logon task for all users";
}

// The daemon program that the Windows service and logon task run: beside
// this one.
std::string DaemonExePath(const std::string& exe) {
  size_t sep = exe.find_last_of("\\/");
  return (sep == std::string::npos ? std::string() : exe.substr(0, sep + 1)) +
         "qo-daemon.exe";
}

Result<Spec> SpecFor(const frame::Invocation& inv, const scope::Paths& paths) {
  const frame::System& sys = *inv.sys;
  Result<std::string> lasting = LastingExecutable(sys);
  if (!lasting) {
    return Fail(Wrap(std::move(lasting).error(), "finding the qo binary"));
  }
  std::string exe = *lasting;
  if (paths.machine && sys.goos != "windows") exe = MachineExecutable(exe);
  Spec spec;
  spec.goos = sys.goos;
  spec.machine = paths.machine;
  if (sys.home) {
    Result<std::string> home = sys.home();
    if (home) spec.home = *home;
  }
  spec.root = sys.root;
  spec.config_home = sys.getenv ? sys.getenv("XDG_CONFIG_HOME") : "";
  spec.uid = sys.goos == "windows" ? -1 : sys.uid;
  spec.exe = exe;
  if (sys.goos == "windows") spec.exe = DaemonExePath(exe);
  spec.log_file = paths.log_file;
  spec.sid = sys.sid;
  spec.data_dir = paths.base_dir;
  return spec;
}

Result<std::unique_ptr<DaemonService>> ServiceManager(
    const frame::Invocation& inv, const scope::Paths& paths) {
  QO_ASSIGN_OR_RETURN(Spec spec, SpecFor(inv, paths));
  // The Windows machine service has a driver of its own, which this build
  // does not carry.
  if (spec.goos == "windows" && spec.machine) {
    return std::unique_ptr<DaemonService>();
  }
  Result<std::unique_ptr<Manager>> manager = New(spec, inv.sys->runner);
  if (!manager) {
    if (Is(manager.error(), kErrUnsupported)) {
      return std::unique_ptr<DaemonService>();
    }
    return Fail(std::move(manager).error());
  }
  return std::unique_ptr<DaemonService>(std::move(*manager));
}

bool UsesAllUsersTask(const frame::Invocation& inv, const scope::Paths& paths) {
  const std::string& goos = inv.sys->goos;
  if (goos != "windows" && goos != "darwin" && goos != "linux") return false;
  if (paths.machine) return false;
  return inv.sys->all_users_task && inv.sys->all_users_task();
}

bool StartTurnedOff(const scope::Paths& paths) {
  struct stat st;
  if (::lstat(MarkerPath(paths).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

bool UnitDisabled(const frame::Invocation& inv, const scope::Paths& paths) {
  if (inv.sys->goos != "linux") return false;
  Result<std::unique_ptr<DaemonService>> starter = ServiceManager(inv, paths);
  if (!starter || !*starter) return false;
  std::string runtime =
      inv.sys->getenv ? inv.sys->getenv("XDG_RUNTIME_DIR") : "";
  return !AllUsersUnitEnabled(inv.sys->root, DirOf((*starter)->UnitPath()),
                              runtime);
}

std::pair<bool, std::string> LogonTaskRuns(const scope::Paths& paths) {
  struct stat st;
  if (::stat(paths.state_dir.c_str(), &st) != 0) return {false, ""};
  if (::lstat(MarkerPath(paths).c_str(), &st) != 0 && errno == ENOENT) {
    return {true, ""};
  }
  return {false, "qo daemon disable turned it off for this user"};
}

std::pair<std::string, bool> StartSource(const frame::Invocation& inv,
                                         const scope::Paths& paths) {
  const std::string& goos = inv.sys->goos;
  if (UsesAllUsersTask(inv, paths)) {
    bool off = StartTurnedOff(paths);
    if (UnitDisabled(inv, paths)) return {"the systemd user unit", false};
    auto [runs, reason] = LogonTaskRuns(paths);
    if (off || runs) return {AllUsersLabel(goos), !off};
    return {AllUsersLabel(goos) + ", once a qo command starts it", true};
  }
  Result<std::unique_ptr<DaemonService>> starter = ServiceManager(inv, paths);
  if (!starter || !*starter) return {"", false};
  Result<bool> installed = (*starter)->Installed();
  return {(*starter)->UnitPath(), installed && *installed};
}

}  // namespace qo::service
