// The install and uninstall actions that the Linux packages (and the macOS
// pkg) run as root: the record of the OS steps they take, one run's state,
// its checks, its log and the users with a home folder. The systemd steps
// are in pkg_systemd.h, the real host in pkg_host.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "frame/logging.h"
#include "frame/scope.h"

namespace qo::install {

inline constexpr Sentinel kErrPkgOnly{"qo pkg runs on macOS and Linux only"};

// The fixed search path of tools run as root, and of the tools run as a user.
inline constexpr std::string_view kRootPath = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr std::string_view kPkgLog = "pkg.log";

// An opened log file and how to close it.
struct LogFile {
  std::shared_ptr<Writer> writer;
  std::function<void()> close;
};

// The OS steps of the package actions, replaceable in tests.
struct PkgHost {
  std::function<Status(const scope::Paths&)> prepare_dirs;
  // Waits up to 10 s for the identity's daemon to answer; its process id.
  std::function<Result<int>(const Context&, const scope::Paths&)> wait_daemon;
  // Stops the identity's daemon unless it is the unit's process; the process
  // id stopped (0: none).
  std::function<Result<int>(const Context&, const scope::Paths&, int unit_pid)>
      stop_other_daemon;
  // The main process of a systemd unit (0: none).
  std::function<Result<int>(const Context&, std::string_view unit)> unit_pid;
  std::function<Result<LogFile>(const scope::Paths&)> log_file;
  std::function<Result<int>(std::string_view path)> file_owner;
  // Ends every other process whose program lies below the folder.
  std::function<Result<std::vector<int>>(const Context&, std::string_view)>
      stop_under;
  std::function<Result<int>(int uid)> user_gid;
  std::function<Result<int>(std::string_view path)> file_group;
  // Runs the tool as the user and group with exactly this environment.
  std::function<Status(const Context&, int uid, int gid,
                       const std::vector<std::string>& env,
                       std::string_view tool,
                       const std::vector<std::string>& args)>
      run_as_user;
};

// A user whose home folder lies on the machine.
struct PkgUser {
  std::string home;
  int uid = 0;
};

// One run of a package action.
struct PkgRun {
  frame::Invocation* inv = nullptr;
  PkgHost host;
  scope::Paths p;  // the machine identity's
  std::string exe;
  std::shared_ptr<logging::Logger> log;
  std::shared_ptr<Writer> console;
  std::function<void()> close_log = [] {};
  bool forgot = false;

  const frame::System& sys() const { return *inv->sys; }
  const Context& ctx() const { return inv->ctx; }
  // A path below the seam's root.
  std::string Under(std::string_view rel) const;
  // systemctl with the arguments, through the seam's runner.
  Status Systemctl(const Context& ctx, std::vector<std::string> args) const;
  // From here on the steps go to pkg.log too; a failure to open it is only
  // a warning.
  void OpenLog();
  // The owners (other than root) of the folders in the home-folder parent,
  // by folder name.
  std::vector<PkgUser> Users() const;
  // Deletes a file; a failure other than its absence is a warning.
  void Remove(std::string_view path) const;
};

// The checks every package action starts with, then the run.
Result<PkgRun> NewPkgRun(frame::Invocation& inv);

// Whether etc/os-release under root says NixOS.
bool NixOS(std::string_view root);

// The path of pkg.log: beside the machine identity's log file.
std::string PkgLogPath(const scope::Paths& machine);

Status RunPkgInstall(frame::Invocation& inv);
Status RunPkgUninstall(frame::Invocation& inv);

}  // namespace qo::install
