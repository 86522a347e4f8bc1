// File locks that keep the processes of one identity in order, and the
// detached start of a daemon.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::daemon {

inline constexpr Sentinel kErrLocked{"another qo daemon of this identity is running"};
inline constexpr Sentinel kErrRestarting{
    "another qo command is restarting the daemon"};
inline constexpr Sentinel kErrStateHeld{
    "the daemon holds this identity's state: drop --standalone, or stop the "
    "daemon with qo daemon stop"};

inline constexpr Sentinel kErrStandaloneHolds{
    "a standalone qo command holds this identity's state: run this command "
    "again once it has ended"};

// A held lock: releasing it (or destroying it) unlocks and closes the file.
class Lock {
 public:
  Lock() = default;
  explicit Lock(int fd) : fd_(fd) {}
  Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Lock& operator=(Lock&& other) noexcept;
  ~Lock() { Release(); }
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One attempt on the lock file (created 0600 when missing; never written,
// truncated or removed): kErrLocked "(lock <path>)" when another open file
// holds it, also one of this process.
Result<Lock> LockFile(std::string_view path);

// Attempts at once and then every 100 ms until `longest` has passed; the
// end of the context ends the wait with the last attempt's error.
Result<Lock> RetryLock(const Context& ctx, Duration longest,
                       const std::function<Result<Lock>()>& attempt);

// "daemon.lock" of the state folder within `longest`.
Result<Lock> LockWithin(const Context& ctx, std::string_view state_dir,
                        Duration longest);
// "daemon.lock" within 1 s; held elsewhere: kErrStateHeld.
Result<Lock> LockState(const Context& ctx, std::string_view state_dir);
// "standalone.lock", which a --standalone command holds beside daemon.lock
// for as long as it runs, so that other commands can tell it from a daemon
// that starts: one attempt.
Result<Lock> LockStandalone(std::string_view state_dir);
// Whether a --standalone command holds the identity's state now.
bool StandaloneHolds(std::string_view state_dir);
// "restart.lock" within `longest`; held elsewhere: kErrRestarting.
Result<Lock> LockRestart(const Context& ctx, std::string_view state_dir,
                         Duration longest);

// Receives exactly one value when a spawned child ends: success for exit
// status 0, else an error naming the status.
class ExitQueue {
 public:
  void Put(Status status);
  // The value, once there.
  std::optional<Status> Poll() const;
  // Waits until the value is there, the duration passes or the context
  // ends; gives the value when it came.
  std::optional<Status> Wait(const Context& ctx, Duration longest) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Status> value_;
};

// Starts the executable with the arguments as a detached process (a new
// session: no terminal, signals of this process group do not reach it),
// standard input from /dev/null, standard output and error appended to the
// log file (created 0600, its folder 0700). "creating %s: %w", "opening %s:
// %w", "starting %s: %w".
Result<std::shared_ptr<ExitQueue>> Spawn(std::string_view executable,
                                         const std::vector<std::string>& args,
                                         std::string_view log_file);

}  // namespace qo::daemon
