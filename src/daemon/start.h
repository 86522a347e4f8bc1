// Starting the identity's daemon from a command, and restarting a daemon that
// runs an older release than the command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/client.h"
#include "daemon/locks.h"
#include "frame/invocation.h"
#include "frame/scope.h"

namespace qo::service {
class DaemonLink;
}

namespace qo::daemon {

// How long a command waits for a daemon it started, for the restart lock,
// and for an old daemon to stop.
inline constexpr Duration kStartWait = std::chrono::seconds(10);
inline constexpr Duration kRestartLockWait = std::chrono::seconds(20);
inline constexpr Duration kStopWait = std::chrono::seconds(10);

// The file that holds a pair of versions for which a restart did not help.
inline constexpr std::string_view kRestartHeld = "restart-held";

// Starts the daemon through the starter that would start it in normal
// operation (the all-users starter, the identity's own entry, or a detached
// process) and waits until it answers.
Result<v1::StatusResponse> StartDaemon(frame::Invocation& inv,
                                       const scope::Paths& paths,
                                       const Client& client);

// Whether the all-users starter will start this user's daemon now.
bool AllUsersStarterStarts(const frame::Invocation& inv,
                           const scope::Paths& paths);

// Waits (kStartWait) until a just-started daemon answers; a failure carries
// the lines the daemon wrote to its log after `log_mark`.
Result<v1::StatusResponse> WaitStarted(
    frame::Invocation& inv, const scope::Paths& paths, const Client& client,
    const std::shared_ptr<ExitQueue>& exited, int64_t log_mark);

// The cause, then the lines the daemon wrote since the mark (at most 15),
// or that it wrote nothing.
Error StartFailure(Error cause, std::string_view log_path, int64_t log_mark);

// The last `count` lines written after `offset` (from the start when the
// file is now shorter); none when the file cannot be read.
std::vector<std::string> LinesSince(std::string_view path, int64_t offset,
                                    int count);

struct StartResult {
  v1::StatusResponse status;
  bool started = false;
};

// The backend's start of a daemon that does not answer: one command at a
// time starts it (the restart lock); the others use the daemon it started.
Result<StartResult> StartUnderRestartLock(frame::Invocation& inv,
                                          const scope::Paths& paths,
                                          const Client& client);

// The daemon's status, starting the daemon when it does not run.
Result<v1::StatusResponse> DaemonStatusOrStart(frame::Invocation& inv,
                                               const scope::Paths& paths,
                                               const Client& client);

struct RestartResult {
  v1::StatusResponse status;
  bool warned = false;
};

// Restarts a daemon of an older release than this program, unless its
// starter would run another program or a restart already failed to bring
// it up to date for these versions.
Result<RestartResult> RestartOlderDaemon(frame::Invocation& inv,
                                         const scope::Paths& paths,
                                         const Client& client,
                                         v1::StatusResponse status);

// The marker holds exactly these two versions.
bool RestartHeld(const scope::Paths& paths, std::string_view daemon_version,
                 std::string_view client_version);
// Records the versions; a failure only warns.
void HoldRestart(frame::Invocation& inv, const scope::Paths& paths,
                 std::string_view daemon_version);

// Empty when the starter runs this very program; else why a restart would
// bring back the same old daemon.
std::string StartRunsOther(const frame::Invocation& inv,
                           const scope::Paths& paths);
std::string AllUsersStarterRunsOther(const frame::Invocation& inv,
                                     const scope::Paths& paths,
                                     std::string_view program);

// Warns when the daemon's version text is not this program's.
void WarnVersion(frame::Invocation& inv, const v1::StatusResponse& status);

// What daemon enable and disable use of the identity's daemon, through a
// client of its endpoint.
std::unique_ptr<service::DaemonLink> NewDaemonLink(frame::Invocation& inv,
                                                   const scope::Paths& paths);

// The label of the all-users starter of the operating system.
std::string AllUsersLabel(std::string_view goos);

}  // namespace qo::daemon
