#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace qo::platform {
namespace {

constexpr std::string_view kRootPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// What a failed command's message quotes of its output at most.
constexpr size_t kMaxOutput = 1 << 20;

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Whether `path` names a regular file with an execute bit; errno-style
// failure of the lookup otherwise (0 when the file is there but does not
// qualify).
int CheckExecutable(const std::string& path, bool* ok) {
  struct stat st;
  *ok = false;
  if (stat(path.c_str(), &st) != 0) return errno;
  *ok = S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  return 0;
}

// A C array of pointers into `items`, ending with nullptr.
std::vector<char*> CArray(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (std::string& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> Environment(bool root) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // getenv reads the first entry of a name: drop the old PATH so that the
    // fixed one is the only one.
    if (root && HasPrefix(text, "PATH=")) continue;
    env.emplace_back(text);
  }
  if (root) env.push_back(fmt::format("PATH={}", kRootPath));
  return env;
}

// Every signal back to its default action and none blocked in the child.
class SpawnAttr {
 public:
  explicit SpawnAttr(short extra_flags) {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigemptyset(&all);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      sigaddset(&all, sig);
    }
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
    if (extra_flags & POSIX_SPAWN_SETPGROUP) {
      posix_spawnattr_setpgroup(&attr_, 0);
    }
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts the program; `actions` arranges its standard streams and closes the
// rest. Gives the process id or the errno of the failure.
int Spawn(const std::string& path, std::vector<std::string> args,
          std::vector<std::string> env, FileActions& actions, short extra_flags,
          pid_t* pid) {
  // Close every descriptor above the standard streams in the child, also
  // those that lack close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  SpawnAttr attr(extra_flags);
  std::vector<char*> argv = CArray(args);
  std::vector<char*> envp = CArray(env);
  return posix_spawn(pid, path.c_str(), actions.get(), attr.get(), argv.data(),
                     envp.data());
}

// Go's wording of a process's end: "exit status 3", "signal: killed".
std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string name = descr ? descr : fmt::format("signal {}", sig);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] += 'a' - 'A';
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

// The state shared with the context's callback, which may run on another
// thread and after Run has returned.
struct Child {
  std::mutex mu;
  pid_t pid = 0;
  bool exited = false;  // ended, not yet reaped: its process group is ours
  bool killed = false;
};

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// write(2) with SIGPIPE blocked on this thread; a SIGPIPE it raised is
// consumed before the mask goes back.
ssize_t WriteNoSigpipe(int fd, std::string_view data) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = write(fd, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = err;
  return n;
}

}  // namespace

Result<std::string> LookIn(std::string_view list, std::string_view name) {
  std::optional<Error> failure;
  for (const std::string& dir : Split(list, ":")) {
    // A relative folder would be searched from wherever the program happens
    // to run: not a place to take executables from.
    if (dir.empty() || dir[0] != '/') continue;
    std::string path = JoinPath(dir, name);
    bool ok = false;
    int err = CheckExecutable(path, &ok);
    if (err == 0) {
      if (ok) return path;
      continue;
    }
    if (err != ENOENT && err != ENOTDIR && !failure) {
      failure = PathError("stat", path, err);
    }
  }
  if (failure) {
    return Fail(Wrapf(std::move(*failure), "looking for {}", name));
  }
  return Fail(
      Errorf("{} is not in {}", name, list)
          .WithPayload(NotInPath{std::string(name), std::string(list)}));
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    bool ok = false;
    int err = CheckExecutable(path, &ok);
    if (err != 0) {
      return Fail(Wrapf(PathError("stat", path, err), "looking for {}", name));
    }
    if (!ok) return Failf("{} is not an executable file", name);
    return path;
  }
  const char* path = std::getenv("PATH");
  return LookIn(path ? path : "", name);
}

Result<int> StartDetached(std::string_view path,
                          const std::vector<std::string>& args) {
  FileActions actions;
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null",
                                     fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int err = Spawn(std::string(path), args, Environment(false), actions,
                  POSIX_SPAWN_SETSID, &pid);
  if (err != 0) return Fail(PathError("fork/exec", path, err));
  return pid;
}

namespace {

// A program run to its end: how it ended and what it wrote.
struct ChildRun {
  int status = 0;
  bool killed = false;  // by the context's end
  std::string out;      // standard output, with standard error unless split
  std::string err;      // standard error when split
};

// Runs the program at `path` in its own process group, killed when the
// context ends. Errors: "pipe: %s", "fork/exec <path>: %s", "watching the
// command: %s".
Result<ChildRun> RunChild(const Context& ctx, const std::string& path,
                          std::vector<std::string> argv,
                          std::vector<std::string> env, bool split,
                          std::string_view input = {}) {
  // Standard input: the bytes through a pipe written while the output is
  // read, or the null device.
  int in_read = -1, in_write = -1;
  if (!input.empty()) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
    in_read = in[0];
    in_write = in[1];
    fcntl(in_write, F_SETFL, fcntl(in_write, F_GETFL) | O_NONBLOCK);
  }
  struct InputPipes {
    int& r;
    int& w;
    ~InputPipes() {
      CloseFd(r);
      CloseFd(w);
    }
  } input_pipes{in_read, in_write};
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Failf("pipe: {}", ErrnoText(errno));
  int read_fd = out[0], write_fd = out[1];
  int err_read = -1, err_write = -1;
  if (split) {
    int errs[2];
    if (pipe2(errs, O_CLOEXEC) != 0) {
      int err = errno;
      CloseFd(read_fd);
      CloseFd(write_fd);
      return Failf("pipe: {}", ErrnoText(err));
    }
    err_read = errs[0];
    err_write = errs[1];
  }
  // Wakes the reading loop when the child has ended.
  int ended[2];
  if (pipe2(ended, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    CloseFd(read_fd);
    CloseFd(write_fd);
    CloseFd(err_read);
    CloseFd(err_write);
    return Failf("pipe: {}", ErrnoText(err));
  }

  FileActions actions;
  if (in_read >= 0) {
    posix_spawn_file_actions_adddup2(actions.get(), in_read, 0);
  } else {
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(actions.get(), write_fd, 1);
  posix_spawn_file_actions_adddup2(actions.get(), split ? err_write : write_fd, 2);
  auto child = std::make_shared<Child>();
  pid_t pid = 0;
  // Its own process group, so that ending it also ends what it started.
  int err = Spawn(path, std::move(argv), std::move(env), actions,
                  POSIX_SPAWN_SETPGROUP, &pid);
  CloseFd(write_fd);
  CloseFd(err_write);
  CloseFd(in_read);
  if (err != 0) {
    CloseFd(read_fd);
    CloseFd(err_read);
    CloseFd(ended[0]);
    CloseFd(ended[1]);
    return Fail(PathError("fork/exec", path, err));
  }
  child->pid = pid;

  Context::Subscription on_done = ctx.OnDone([child] {
    std::lock_guard lock(child->mu);
    if (child->exited) return;
    child->killed = true;
    kill(-child->pid, SIGKILL);
  });

  // Waits for the end without reaping, so that the process group stays
  // reserved while the callback may still signal it.
  std::jthread waiter;
  try {
    waiter = std::jthread([child, pid, notify = ended[1]] {
      siginfo_t info;
      while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 &&
             errno == EINTR) {
      }
      {
        std::lock_guard lock(child->mu);
        child->exited = true;
      }
      char byte = 1;
      (void)!write(notify, &byte, 1);
    });
  } catch (const std::system_error& e) {
    // No thread to watch it with: do not leave it running unwatched.
    {
      std::lock_guard lock(child->mu);
      child->exited = true;
    }
    on_done.Reset();
    kill(-pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    CloseFd(read_fd);
    CloseFd(err_read);
    CloseFd(ended[0]);
    CloseFd(ended[1]);
    return Failf("watching the command: {}", e.what());
  }

  ChildRun run;
  auto append = [](std::string& to, const char* data, size_t size) {
    if (to.size() < kMaxOutput) {
      to.append(data, std::min(size, kMaxOutput - to.size()));
    }
  };
  char buffer[4096];
  // The streams still open, each with where its bytes go.
  struct Stream {
    int fd;
    std::string* to;
    bool open;
  };
  Stream streams[2] = {{read_fd, &run.out, true}, {err_read, &run.err, split}};
  std::string_view left = input;
  while (true) {
    pollfd fds[4] = {{ended[0], POLLIN, 0},
                     {-1, POLLIN, 0},
                     {-1, POLLIN, 0},
                     {in_write, POLLOUT, 0}};
    for (int i = 0; i < 2; ++i) fds[1 + i].fd = streams[i].open ? streams[i].fd : -1;
    int ready = poll(fds, 4, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing left to watch it with: end it rather than wait blind.
      std::lock_guard lock(child->mu);
      if (!child->exited) kill(-pid, SIGKILL);
      break;
    }
    if (fds[0].revents != 0) break;
    if (in_write >= 0 && fds[3].revents != 0) {
      // A child that stops reading closes the pipe: EPIPE ends the input,
      // and the signal it raises is taken here, never delivered.
      ssize_t n = WriteNoSigpipe(in_write, left);
      if (n > 0) left.remove_prefix(static_cast<size_t>(n));
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || left.empty()) {
        CloseFd(in_write);
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].open || fds[1 + i].revents == 0) continue;
      ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        append(*streams[i].to, buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        streams[i].open = false;
      }
    }
  }
  // The child has ended: take what it left in the pipes, but do not wait for
  // programs that it started and that still hold them.
  for (Stream& stream : streams) {
    if (!stream.open) continue;
    fcntl(stream.fd, F_SETFL, fcntl(stream.fd, F_GETFL) | O_NONBLOCK);
    while (true) {
      ssize_t n = read(stream.fd, buffer, sizeof buffer);
      if (n > 0) {
        append(*stream.to, buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  waiter.join();
  on_done.Reset();
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  CloseFd(read_fd);
  CloseFd(err_read);
  CloseFd(ended[0]);
  CloseFd(ended[1]);
  std::lock_guard lock(child->mu);
  run.killed = child->killed;
  return run;
}

// How a run that did not exit with 0 ended, the context's end reachable
// behind a kill.
Error EndOf(const Context& ctx, const ChildRun& run) {
  Error cause = Error::New(ExitText(run.status));
  if (run.killed) cause = Error::WithCause(cause.Text(), ctx.Err().value_or(cause));
  return cause;
}

bool Succeeded(const ChildRun& run) {
  return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

}  // namespace

Status ExecRunner::Run(const Context& ctx, std::string_view name,
                       const std::vector<std::string>& args) {
  std::string joined = Join(args, " ");
  auto failed = [&](Error cause, std::string_view output) {
    std::string text = fmt::format("{} {}: {}: {}", name, joined, cause.Text(),
                                   TrimSpace(output));
    return Fail(Error::WithCause(std::move(text), std::move(cause)));
  };

  std::string path;
  if (root_) {
    QO_ASSIGN_OR_RETURN(path, LookIn(kRootPath, name));
  } else {
    Result<std::string> found = LookPath(name);
    if (!found) return failed(std::move(found).error(), "");
    path = std::move(*found);
  }
  if (ctx.Done()) return failed(*ctx.Err(), "");

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  Result<ChildRun> run = RunChild(ctx, path, std::move(argv), Environment(root_), false);
  if (!run) return failed(std::move(run).error(), "");
  if (Succeeded(*run)) return Ok();
  Status result = failed(EndOf(ctx, *run), run->out);
  if (!run->killed && WIFEXITED(run->status)) {
    return Fail(std::move(result).error().WithPayload(
        ExitStatus{WEXITSTATUS(run->status)}));
  }
  return result;
}

Result<std::string> Output(const Context& ctx, std::string_view name,
                           const std::vector<std::string>& args) {
  QO_ASSIGN_OR_RETURN(std::string path, LookPath(name));
  if (ctx.Done()) return Fail(*ctx.Err());
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(name);
  argv.insert(argv.end(), args.begin(), args.end());
  QO_ASSIGN_OR_RETURN(ChildRun run,
                      RunChild(ctx, path, std::move(argv), Environment(false), true));
  if (Succeeded(run)) return std::move(run.out);
  return Fail(EndOf(ctx, run).WithPayload(ExitError{std::move(run.err)}));
}

namespace {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int PidfdSendSignal(int pidfd, int signo) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
#else
  (void)pidfd;
  (void)signo;
  errno = ENOSYS;
  return -1;
#endif
}

// 128 plus the signal for a child that a signal ended, as shells report it.
int ExitCodeOf(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status & 0xff;
  return 128 + info.si_status;
}

}  // namespace

ForegroundChild::~ForegroundChild() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

Result<int> ForegroundChild::Wait() {
  siginfo_t info{};
  if (pidfd_ >= 0) {
#ifdef P_PIDFD
    while (waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED) != 0) {
      if (errno != EINTR) return Failf("{}", ErrnoText(errno));
    }
#else
    while (waitid(static_cast<idtype_t>(3), static_cast<id_t>(pidfd_), &info,
                  WEXITED) != 0) {
      if (errno != EINTR) return Failf("{}", ErrnoText(errno));
    }
#endif
    std::lock_guard lock(mu_);
    reaped_ = true;
    return ExitCodeOf(info);
  }
  // Without pidfds: wait without reaping, then mark and reap under the lock
  // that Signal takes, so that a signal never reaches a reused process id.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Failf("{}", ErrnoText(errno));
  }
  std::lock_guard lock(mu_);
  reaped_ = true;
  siginfo_t reaped{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &reaped, WEXITED) != 0) {
    if (errno != EINTR) return Failf("{}", ErrnoText(errno));
  }
  return ExitCodeOf(reaped);
}

Status ForegroundChild::Signal(int signo) {
  std::lock_guard lock(mu_);
  if (reaped_) return Ok();
  int rc = pidfd_ >= 0 ? PidfdSendSignal(pidfd_, signo) : ::kill(pid_, signo);
  if (rc != 0 && errno != ESRCH) return Failf("{}", ErrnoText(errno));
  return Ok();
}

Result<std::unique_ptr<ForegroundChild>> StartChild(
    const std::string& path, const std::vector<std::string>& argv,
    const std::vector<std::string>& env) {
  // An inherited ignored SIGCHLD would have the kernel reap the child and
  // lose its status.
  struct sigaction chld {};
  if (sigaction(SIGCHLD, nullptr, &chld) == 0 && chld.sa_handler == SIG_IGN) {
    struct sigaction def {};
    def.sa_handler = SIG_DFL;
    sigemptyset(&def.sa_mask);
    sigaction(SIGCHLD, &def, nullptr);
  }
  FileActions actions;
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  // No attributes: the child keeps the signal mask and the ignored signals
  // qo has (exec resets the caught ones), its process group and session.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = env;
  std::vector<char*> c_argv = CArray(args);
  std::vector<char*> c_env = CArray(envs);
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), actions.get(), nullptr,
                        c_argv.data(), c_env.data());
  if (err != 0) return Failf("starting {}: {}", path, ErrnoText(err));
  int pidfd = PidfdOpen(pid);
  return std::make_unique<ForegroundChild>(pid, pidfd);
}

Status RunInput(const Context& ctx, const std::string& path,
                const std::vector<std::string>& args, std::string_view input,
                const std::vector<std::string>& extra_env, std::string* output) {
  std::vector<std::string> argv = args;
  // An extra entry replaces an inherited one of its name: the first entry
  // of a name is the one getenv reads.
  std::vector<std::string> env;
  for (std::string& entry : Environment(false)) {
    std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                [&](const std::string& e) { return HasPrefix(e, name); });
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  QO_ASSIGN_OR_RETURN(ChildRun run, RunChild(ctx, path, std::move(argv),
                                             std::move(env), false, input));
  if (output != nullptr) *output = std::move(run.out);
  if (Succeeded(run)) return Ok();
  Error end = EndOf(ctx, run);
  if (WIFEXITED(run.status)) {
    end = end.WithPayload(ExitStatus{WEXITSTATUS(run.status)});
  }
  return Fail(std::move(end));
}

}  // namespace qo::platform
