// The daemon server: one identity's daemon for its whole life. It prepares
// the identity's folders, holds "daemon.lock", starts the engine, serves the
// internal protocol on the API socket with peer checks, applies the settings
// at start and on Reload, answers Status, and stops on Stop or when its
// context ends.
//
// Stopping runs in this order, so that nothing outlives what it depends on:
// the engine's life ends and its tasks are awaited (bounded), so a waiting
// ticket stream ends with its own answer; then the server shuts down within
// the grace period; the front ends close and the socket file goes; the
// background task is awaited; the state lock is released last, so that a
// free lock really means this daemon's tasks have ended.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/config.h"
#include "frame/logging.h"
#include "frame/scope.h"
#include "rpc/router.h"
#include "ssh/keyring.h"

namespace qo::daemon {

// What the daemon needs of the engine it owns. Every hook may be empty.
struct EngineHooks {
  // Mounts the engine's procedures and proxied routes on the router; the
  // daemon's own Status, Reload and Stop are mounted after it and win.
  std::function<void(rpc::Router&)> register_routes;
  // Starts the engine (resuming held tickets) with its life context, which
  // ends when the daemon stops.
  std::function<Status(const Context& life)> start;
  // Called once the life context has ended: waits up to `longest` for the
  // engine's tasks and waiters to return. An error means some are still
  // running.
  std::function<Status(Duration longest)> wait;
};

// The SSH agent front end as the daemon drives it (the agent server of the
// SSH integration implements it).
class AgentFrontEnd {
 public:
  virtual ~AgentFrontEnd() = default;
  virtual void SetUpstream(std::string path) = 0;
  virtual void SetSocket(std::string path) = 0;
  // Serves the listener until `ctx` ends; `admit` checks each peer.
  virtual Status Serve(const Context& ctx, int listener,
                       std::function<Status(int)> admit) = 0;
};

// How the daemon makes its agent keyring and front end and hands the keyring
// to the engine. Empty hooks: a keyring of its own, no front end (a wanted
// one reports why), the engine not told.
struct AgentHooks {
  // nullptr fails the start: "the qo keyring is not an extended agent".
  std::function<std::shared_ptr<ssh::Keyring>()> new_keyring;
  std::function<std::shared_ptr<AgentFrontEnd>(
      std::shared_ptr<ssh::Keyring>, std::shared_ptr<logging::Logger>)>
      new_server;
  std::function<void(std::shared_ptr<ssh::Keyring>)> serve_ssh_certs;
};

struct Options {
  scope::Paths paths;
  std::string version;
  std::shared_ptr<logging::Logger> log;
  // The daemon's user id, for the peer policy.
  int uid = -1;
  // Expands the upstream agent path; unset names give "".
  std::function<std::string(std::string_view)> getenv;
  // Asks the upstream agent at `path` for its keys (bounded in time); a
  // failure is Status's upstream error. Empty: the upstream is not probed.
  std::function<Status(const Context&, std::string_view path)> probe_upstream;
  EngineHooks engine;
  AgentHooks agent;
  // Runs on its own task while the daemon lives (the version checker).
  std::function<void(const Context&)> background;
  // Reads the settings file; empty: config::Config::Load.
  std::function<Result<config::Config>(std::string_view path)> load_config;
  // The start time's source.
  const Clock* clock = &Clock::Real();
  // How long to wait for "daemon.lock".
  Duration lock_wait = std::chrono::seconds(6);
  // How long busy connections may finish once stopping.
  Duration shutdown_grace = std::chrono::seconds(5);
  // How long the engine's tasks may take to end once stopping.
  Duration engine_wait = std::chrono::seconds(10);
  // Called once the API socket accepts calls (for tests and starters).
  std::function<void()> on_serving;
};

// Makes the socket folder and the state folder private (0700), each when
// its path is not empty. The first error is returned unchanged.
Status PrepareDirs(const scope::Paths& paths);

// Runs the daemon until Stop or the end of the context; returns only once it
// has stopped. A daemon of the same identity holding the lock for
// `lock_wait` gives the lock error wrapping kErrLocked.
Status Run(const Context& ctx, Options options);

// The upstream agent path with $NAME and ${NAME} expanded as a POSIX shell
// would (Go's os.Expand rules).
std::string ExpandEnv(std::string_view text,
                      const std::function<std::string(std::string_view)>& getenv);
// Whether two agent socket paths name the same endpoint: equal after lexical
// cleaning, equal ignoring case, or the same file. An empty path names none.
bool SameSocket(std::string_view a, std::string_view b);

// The restart policy of a supervisor: after a failed run it waits `delay`;
// `crash_loop` failures within `crash_loop_window` end it.
struct RestartPolicy {
  Duration delay;
  int crash_loop;
  Duration crash_loop_window;
};
inline constexpr RestartPolicy kWindowsRestart{
    std::chrono::seconds(10), 5, std::chrono::minutes(5)};

// Calls `run` again and again: success ends with success; a failure is
// followed by `policy.delay` of `sleep`, unless `policy.crash_loop` failures
// fall within `policy.crash_loop_window` of `clock`'s now ("the daemon failed
// %d times within %s: %w"). The context's end stops it with "supervising the
// daemon: %w".
Status Supervise(const Context& ctx, const RestartPolicy& policy,
                 const std::function<Status(const Context&)>& run,
                 logging::Logger& log, const Clock& clock,
                 const std::function<Status(const Context&, Duration)>& sleep);

}  // namespace qo::daemon
