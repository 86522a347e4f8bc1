#include "daemon/locks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file.h"
#include "frame/fsutil.h"

extern char** environ;

namespace qo::daemon {
namespace {

constexpr auto kRetryEvery = std::chrono::milliseconds(100);

std::string JoinState(std::string_view state_dir, std::string_view name) {
  return CleanPath(std::string(state_dir) + "/" + std::string(name));
}

}  // namespace

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Lock::Release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<Lock> LockFile(std::string_view path) {
  std::string name = CleanPath(path);
  int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrapf(PathError("open", name, errno), "opening {}", name));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock(fd);
  int err = errno;
  ::close(fd);
  if (err == EWOULDBLOCK) {
    Error locked = Error::From(kErrLocked);
    return Fail(Error::WithCause(
        fmt::format("{} (lock {})", locked.Text(), name), locked));
  }
  return Fail(Wrapf(PathError("flock", name, err), "locking {}", name));
}

Result<Lock> RetryLock(const Context& ctx, Duration longest,
                       const std::function<Result<Lock>()>& attempt) {
  SteadyTime deadline = std::chrono::steady_clock::now() + longest;
  for (;;) {
    Result<Lock> result = attempt();
    if (result || !Is(result.error(), kErrLocked) ||
        std::chrono::steady_clock::now() > deadline) {
      return result;
    }
    if (ctx.WaitFor(kRetryEvery)) return result;
  }
}

Result<Lock> LockWithin(const Context& ctx, std::string_view state_dir,
                        Duration longest) {
  std::string path = JoinState(state_dir, "daemon.lock");
  return RetryLock(ctx, longest, [&] { return LockFile(path); });
}

Result<Lock> LockState(const Context& ctx, std::string_view state_dir) {
  Result<Lock> lock = LockWithin(ctx, state_dir, std::chrono::seconds(1));
  if (!lock && Is(lock.error(), kErrLocked)) {
    return Fail(Error::From(kErrStateHeld));
  }
  return lock;
}

Result<Lock> LockStandalone(std::string_view state_dir) {
  return LockFile(JoinState(state_dir, "standalone.lock"));
}

bool StandaloneHolds(std::string_view state_dir) {
  Result<Lock> lock = LockStandalone(state_dir);
  return !lock && Is(lock.error(), kErrLocked);
}

Result<Lock> LockRestart(const Context& ctx, std::string_view state_dir,
                         Duration longest) {
  std::string path = JoinState(state_dir, "restart.lock");
  Result<Lock> lock = RetryLock(ctx, longest, [&] { return LockFile(path); });
  if (!lock && Is(lock.error(), kErrLocked)) {
    return Fail(Error::From(kErrRestarting));
  }
  return lock;
}

void ExitQueue::Put(Status status) {
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(status);
  }
  cv_.notify_all();
}

std::optional<Status> ExitQueue::Poll() const {
  std::lock_guard lock(mu_);
  return value_;
}

std::optional<Status> ExitQueue::Wait(const Context& ctx,
                                      Duration longest) const {
  SteadyTime deadline = std::chrono::steady_clock::now() + longest;
  // The context is checked between short waits, so that no callback has to
  // outlive this call.
  std::unique_lock lock(mu_);
  while (!value_ && !ctx.Done()) {
    SteadyTime step = std::min(deadline, std::chrono::steady_clock::now() +
                                             std::chrono::milliseconds(50));
    cv_.wait_until(lock, step, [&] { return value_.has_value(); });
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return value_;
}

Result<std::shared_ptr<ExitQueue>> Spawn(std::string_view executable,
                                         const std::vector<std::string>& args,
                                         std::string_view log_file) {
  std::string log = CleanPath(log_file);
  std::string folder = log.substr(0, log.rfind('/') == std::string::npos
                                         ? 0
                                         : log.rfind('/'));
  if (!folder.empty()) {
    Status made = fsutil::PrivateDir(folder);
    if (!made) return Fail(std::move(made).error());
  }
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                      0600);
  if (log_fd < 0) {
    return Fail(Wrapf(PathError("open", log, errno), "opening {}", log));
  }
  std::string exe(executable);
  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                   O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: no terminal, and the signals of the command's
  // process group do not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int err = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(),
                        environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(log_fd);
  if (err != 0) {
    return Fail(Wrapf(PathError("fork/exec", exe, err), "starting {}", exe));
  }
  auto queue = std::make_shared<ExitQueue>();
  std::thread([pid, queue] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      queue->Put(Ok());
    } else if (WIFEXITED(status)) {
      queue->Put(Failf("exit status {}", WEXITSTATUS(status)));
    } else {
      std::string name = strsignal(WTERMSIG(status));
      if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
      queue->Put(Failf("signal: {}", name));
    }
  }).detach();
  return queue;
}

}  // namespace qo::daemon
