// The systemd side of the Linux packages: enabling the packaged machine unit
// and the user unit for all users, moving a machine daemon from an earlier
// setup onto the packaged unit, restarting running daemons on the new
// program, and keeping a machine daemon off that an administrator disabled.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "install/pkg.h"

namespace qo::install {

inline constexpr std::string_view kMachineEnabledRecord = "pkg-enabled";

// A user whose systemd instance runs.
struct SystemdUser {
  int uid = 0;
  int gid = 0;
};

class SystemdActions {
 public:
  explicit SystemdActions(PkgRun& run) : run_(run) {}

  Status Install(const Context& ctx);
  void Uninstall(const Context& ctx);

  Status InstallMachine(const Context& ctx, bool booted);
  Status KeepMachineOff(const Context& ctx, bool booted);
  // Whether the machine unit was disabled since the last install.
  Result<bool> MachineTurnedOff() const;
  Status RecordMachineEnabled() const;
  // The manual machine unit's path, and whether it is a regular file.
  std::pair<std::string, bool> ManualMachineUnit() const;
  // Whether the manual unit is present and runs another program than the
  // package's.
  std::pair<std::string, bool> ManualMachineUnitOfOtherQo() const;
  Status StopDaemonOutsideUnit(const Context& ctx);
  std::vector<SystemdUser> UserManagers() const;
  Status UserSystemctl(const Context& ctx, int uid, int gid,
                       std::vector<std::string> args) const;
  void RestartUserUnit(const Context& ctx, int uid, int gid) const;
  void RemoveUserUnit(const Context& ctx, const std::string& home,
                      int uid) const;
  std::string RecordPath() const;

 private:
  PkgRun& run_;
};

}  // namespace qo::install
