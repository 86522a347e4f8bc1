// The Windows Installer's actions (qo msi install, uninstall, undo-install):
// the machine service, the logon task for all users and the per-user tasks,
// reached only through the host record so that every step runs against a
// fake one. The Service Control Manager and process steps themselves are
// Windows-only and not part of this build.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "daemon/service/scm.h"
#include "frame/invocation.h"
#include "install/pkg.h"

namespace qo::install {

inline constexpr std::string_view kMSILog = "msi.log";
inline constexpr std::string_view kAllUsersTask = "Quellora";

// The machine service as the actions drive it.
class MSIService {
 public:
  virtual ~MSIService() = default;
  virtual Status Disable(const Context& ctx) = 0;
  virtual Status Enable(const Context& ctx) = 0;
  virtual Result<bool> Installed() = 0;
};

// The logon tasks.
class MSITasks {
 public:
  virtual ~MSITasks() = default;
  virtual Status Delete(const Context& ctx, std::string_view name) = 0;
  virtual Status Register(const Context& ctx, std::string_view folder,
                          std::string_view name, std::string_view xml) = 0;
  virtual Result<std::vector<std::string>> UserTasks(const Context& ctx) = 0;
};

// The OS steps of the MSI actions.
struct MSIHost {
  std::function<std::unique_ptr<MSIService>(const service::ServiceConfig&)>
      service;
  std::shared_ptr<MSITasks> tasks;
  // Ends every other process whose program lies below the folder.
  std::function<Result<std::vector<int>>(std::string_view folder)> stop_under;
  std::function<Status(const scope::Paths&)> prepare_dirs;
  // Waits up to 10 s for the machine daemon to answer.
  std::function<Status(const Context&, const scope::Paths&)> wait_service;
  std::function<Result<LogFile>(const scope::Paths&)> log_file;
};

// One run of an MSI action.
struct MSIRun {
  frame::Invocation* inv = nullptr;
  MSIHost host;
  scope::Paths p;
  std::string dir;          // the install folder
  std::string daemon_path;  // qo-daemon.exe in it
  std::shared_ptr<logging::Logger> log;
  std::function<void()> close_log = [] {};

  void OpenLog();
  void OpenCheckedLog();
  void RemoveService(const Context& ctx);
  void DeleteTask(const Context& ctx, std::string_view name);
  void RemoveUserTasks(const Context& ctx);
  service::ServiceConfig Config() const;
};

Result<MSIRun> NewMSIRun(frame::Invocation& inv);

// The host of this build: the logon tasks through schtasks over the runner,
// the folders and the daemon through the daemon's own steps; the service and
// the process steps, which need Windows, fail with "qo msi runs on Windows
// only".
std::shared_ptr<const MSIHost> NewMSIHost(std::shared_ptr<platform::Runner> runner);

Status RunMSIInstall(frame::Invocation& inv);
Status RunMSIUninstall(frame::Invocation& inv);
Status RunMSIUndoInstall(frame::Invocation& inv);

}  // namespace qo::install
