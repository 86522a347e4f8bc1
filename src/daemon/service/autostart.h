// Starting the daemon at login or boot: which service-manager entry serves
// the identity, turning it on and off (daemon enable, daemon disable), the
// entries that packages install for all users with the per-user
// "autostart-off" marker, and what the status reports say starts the daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "daemon/service/manager.h"
#include "frame/invocation.h"
#include "frame/scope.h"

namespace qo::service {

inline constexpr std::string_view kAutostartOff = "autostart-off";

// What enable and disable need of the identity's daemon. The daemon client
// provides the real one; tests provide fakes.
class DaemonLink {
 public:
  virtual ~DaemonLink() = default;
  // The pid of the daemon when it answers a status call; nullopt when it is
  // not running; any other failure as an error.
  virtual Result<std::optional<int>> Running(const Context& ctx) = 0;
  // Stops the daemon and waits up to `wait` for it to end.
  virtual Status Stop(const Context& ctx, Duration wait) = 0;
  // Prepares the identity's folders as the daemon server does.
  virtual Status PrepareDirs() = 0;
  // Waits until the daemon answers (up to 10 s); a failure carries the lines
  // the daemon wrote to its log after `log_mark`. Gives the daemon's pid.
  virtual Result<int> WaitRunning(const Context& ctx, int64_t log_mark) = 0;
  // Starts the daemon through the starter it normally has, and waits for it.
  virtual Result<int> StartDaemon(const Context& ctx) = 0;
};

using DaemonLinkMaker = std::function<Result<std::unique_ptr<DaemonLink>>(
    frame::Invocation&, const scope::Paths&)>;

// Installs the maker that enable and disable use; before any is installed,
// the link is a client of the identity's endpoint.
void SetDaemonLinkMaker(DaemonLinkMaker maker);
Result<std::unique_ptr<DaemonLink>> MakeDaemonLink(frame::Invocation& inv,
                                                   const scope::Paths& paths);

// The starter's description of the identity and host ("finding the qo
// binary: %w").
Result<Spec> SpecFor(const frame::Invocation& inv, const scope::Paths& paths);

// The identity's own starter; nullptr when this system has none.
Result<std::unique_ptr<DaemonService>> ServiceManager(
    const frame::Invocation& inv, const scope::Paths& paths);

struct ManagedIdentity {
  scope::Paths paths;
  std::unique_ptr<DaemonService> starter;
};
// The paths and the starter for "enable" or "disable", refusing the machine
// identity without administrator rights and a system without a starter.
Result<ManagedIdentity> ManagerFor(frame::Invocation& inv,
                                   std::string_view verb);

// "the machine identity needs root: run sudo %s --machine" (Windows: "...
// needs an administrator: run %s --machine from an elevated prompt").
Error NeedsAdministrator(std::string_view goos, std::string_view command);

// A user identity on a system whose package installed the all-users starter.
bool UsesAllUsersTask(const frame::Invocation& inv, const scope::Paths& paths);
// The marker is present (or cannot be examined).
bool StartTurnedOff(const scope::Paths& paths);
// Linux: the all-users user unit is not enabled for this user.
bool UnitDisabled(const frame::Invocation& inv, const scope::Paths& paths);
// Whether the all-users starter should run this user's daemon, and why not.
std::pair<bool, std::string> LogonTaskRuns(const scope::Paths& paths);
// Whether an installed entry of this identity can start the daemon now.
bool ManagerStarts(const frame::Invocation& inv, const scope::Paths& paths);
// The file's size in bytes, or 0.
int64_t LogSize(std::string_view path);

// The marker file that turns the start at sign-in off for this user.
std::string MarkerPath(const scope::Paths& paths);
// "the systemd user unit for all users" and its kin.
std::string AllUsersLabel(std::string_view goos);
// The daemon program that the Windows service and logon task run: beside
// `exe`.
std::string DaemonExePath(const std::string& exe);

// What starts the daemon (empty: nothing), and whether it is turned on.
std::pair<std::string, bool> StartSource(const frame::Invocation& inv,
                                         const scope::Paths& paths);

// On Windows: qo-daemon.exe must lie beside this program ("qo-daemon.exe is
// missing next to %s: the logon task and the service run it: %w").
Status CheckDaemonExe(const frame::System& sys);

// The bodies of daemon enable and daemon disable.
Status EnableDaemon(frame::Invocation& inv);
Status DisableDaemon(frame::Invocation& inv);

}  // namespace qo::service
