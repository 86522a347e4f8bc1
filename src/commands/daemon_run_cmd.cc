// qo daemon run (the daemon in the foreground) and qo daemon supervise (a
// restart loop around it for starters that do not restart it themselves).

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "base/io.h"
#include "commands/runs.h"
#include "daemon/localsock.h"
#include "daemon/locks.h"
#include "daemon/inprocess.h"
#include "daemon/backend.h"
#include "daemon/server.h"
#include "daemon/versioncheck/versioncheck.h"
#include "frame/fsutil.h"
#include "frame/invocation.h"
#include "frame/logging.h"
#include "frame/termtext.h"
#include "integrations/sshconfig.h"
#include "qo_proto/schema_files.h"
#include "sshagent/probe.h"
#include "sshagent/server.h"

namespace qo::commands {
namespace {

using Args = std::span<const std::string>;
using frame::Invocation;
using localsock::Fd;

constexpr std::string_view kTurnedOff =
    "qo daemon disable turned it off for this user";

// Whether an all-users starter runs this identity's daemon, and why not.
struct LogonAnswer {
  bool run = false;
  std::string reason;
};

LogonAnswer LogonTaskRuns(const scope::Paths& paths) {
  struct stat st {};
  if (::stat(paths.state_dir.c_str(), &st) != 0) return {false, ""};
  std::string marker = paths.state_dir + "/autostart-off";
  if (::stat(marker.c_str(), &st) != 0) return {true, ""};
  return {false, std::string(kTurnedOff)};
}

std::string AllUsersLabel(std::string_view goos) {
  if (goos == "linux") return "the systemd user unit for all users";
  if (goos == "darwin") return "the LaunchAgent for all users";
  return "the logon task for all users";
}

// The identity's folders, the private log folder, and the log file opened
// for appending (0600).
Result<Fd> OpenDaemonLog(const scope::Paths& paths) {
  QO_TRY(daemon::PrepareDirs(paths));
  std::string folder =
      std::filesystem::path(paths.log_file).parent_path().string();
  if (!folder.empty()) QO_TRY(fsutil::PrivateDir(folder));
  int fd = ::open(paths.log_file.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrap(PathError("open", paths.log_file, errno),
                     "opening the log file"));
  }
  return Fd(fd);
}

// Writes each entry to the log file and then to standard error.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> first, std::shared_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Status Write(std::string_view data) override {
    Status a = first_->Write(data);
    Status b = second_->Write(data);
    return a ? b : a;
  }

 private:
  std::shared_ptr<Writer> first_;
  std::shared_ptr<Writer> second_;
};

bool StderrIsConsole(const Invocation& inv) {
  return inv.sys->stderr_terminal && inv.sys->stderr_terminal();
}

// Whether the writer is an open file and the same file as `fd`.
bool SameFile(const Writer* writer, int fd) {
  const auto* file = dynamic_cast<const FdWriter*>(writer);
  if (file == nullptr) return false;
  struct stat a {};
  struct stat b {};
  return ::fstat(file->fd(), &a) == 0 && ::fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A context that also ends on the interrupt, terminate and hang-up
// signals; the watch stops when the object goes.
class SignalContext {
 public:
  explicit SignalContext(const Invocation& inv) {
    auto [ctx, cancel] = WithCancel(inv.ctx);
    ctx_ = ctx;
    if (inv.sys->notify_daemon_signals) {
      stop_ = inv.sys->notify_daemon_signals([cancel](int) { cancel(); });
    } else if (inv.sys->notify_signals) {
      stop_ = inv.sys->notify_signals([cancel](int) { cancel(); });
    }
    cancel_ = cancel;
  }
  ~SignalContext() {
    if (stop_) stop_();
    cancel_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::function<void()> stop_;
};

// The daemon's hooks over the engine it owns: its procedures and proxy on
// the router, its start with the daemon's life, and a bounded wait for its
// tasks once that life has ended.
daemon::EngineHooks HooksOf(const daemon::BuiltEngine& engine) {
  daemon::EngineHooks hooks;
  hooks.register_routes = [api = engine.api,
                           mount = engine.mount](rpc::Router& router) {
    daemon::RegisterEngineAPI(router, *api);
    if (mount) mount(router);
  };
  hooks.start = engine.start;
  if (engine.wait_stopped) {
    hooks.wait = [wait = engine.wait_stopped](Duration longest) -> Status {
      if (wait(longest)) return Ok();
      return Failf("the engine's tasks are still running");
    };
  }
  return hooks;
}

// The gate of an all-users starter: Ok(true) to go on, Ok(false) when the
// command ends here with success.
Result<bool> PassLogonGate(Invocation& inv, const scope::Paths& paths,
                           const std::string& label) {
  if (inv.FlagValue("logon-task") != "true") return true;
  LogonAnswer answer = LogonTaskRuns(paths);
  if (answer.run) return true;
  if (answer.reason.empty()) return false;
  QO_ASSIGN_OR_RETURN(Fd log_file, OpenDaemonLog(paths));
  auto log = logging::NewDaemon(std::make_shared<FdWriter>(log_file.get()),
                                inv.level);
  log->Info(label + " does not start the daemon: " + answer.reason);
  return false;
}

// "exit status N", or "signal: NAME", as a child's failure.
Error ExitError(int status) {
  if (WIFEXITED(status)) {
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name ? name : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(text[0]));
    return Errorf("signal: {}", text);
  }
  return Errorf("wait status {}", status);
}

// One attempt of the supervisor: the child `daemon run`, its output
// appended to the log, killed when the context ends or this process dies.
Status RunChild(const Context& ctx, const std::string& exe,
                const std::vector<std::string>& args, int log_fd) {
  std::vector<std::string> argv_text;
  argv_text.push_back(exe);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    return Fail(Wrapf(Error::New(ErrnoText(errno)), "starting {}", exe));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return Fail(Wrapf(Error::New(ErrnoText(err)), "starting {}", exe));
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int err = 0;
    // Dies with the supervisor, whatever ends it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
    if (err == 0 && ::getppid() != parent) err = ESRCH;
    if (err == 0 && (::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 ||
                     ::dup2(log_fd, 2) < 0)) {
      err = errno;
    }
    if (err == 0) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(argv[0], argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int fork_err = errno;
  ::close(null_fd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Wrapf(Error::New(ErrnoText(fork_err)), "starting {}", exe));
  }
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  std::mutex mu;
  bool reaped = false;
  int status = 0;
  {
    // The child dies with the context; a reaped pid is never signalled.
    Context::Subscription kill_on_end = ctx.OnDone([&] {
      std::lock_guard lock(mu);
      if (!reaped) ::kill(pid, SIGKILL);
    });
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    std::lock_guard lock(mu);
    reaped = true;
  }
  if (got == static_cast<ssize_t>(sizeof child_err) && child_err != 0) {
    return Fail(Wrapf(Error::New(ErrnoText(child_err)), "starting {}", exe));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Fail(ExitError(status));
}

Status DaemonBody(Invocation& inv, const Context& ctx,
                  const scope::Paths& paths,
                  const std::shared_ptr<logging::Logger>& log, int log_fd) {
  daemon::Options options;
  options.paths = paths;
  options.version = inv.sys->version;
  options.log = log;
  options.uid = inv.sys->uid;
  options.getenv = inv.sys->getenv;
  options.probe_upstream = sshagent::Probe;
  // Every schema file goes into protobuf's registry now, while the daemon
  // has one thread: that registration takes no lock, and done later it would
  // race request threads whose messages register their own files.
  proto::RegisterAll();
  Result<bool> restored = sshconfig::RestoreAgentFragment(*inv.sys, paths);
  if (!restored) {
    log->Warn("restoring the ssh agent's ssh_config fragment failed",
              {{"error", restored.error()}});
  } else if (*restored) {
    log->Info("restored the ssh agent's ssh_config fragment");
  }
  options.agent.new_server = [](std::shared_ptr<ssh::Keyring> keyring,
                                std::shared_ptr<logging::Logger> agent_log)
      -> std::shared_ptr<daemon::AgentFrontEnd> {
    return std::make_shared<sshagent::Server>(std::move(keyring),
                                              std::move(agent_log));
  };
  QO_ASSIGN_OR_RETURN(daemon::BuiltEngine engine,
                      daemon::NewEngine({inv.sys, paths, log, false}));
  options.engine = HooksOf(engine);
  options.agent.serve_ssh_certs = engine.serve_ssh_certs;
  if (auto checks = versioncheck::VersionChecks(*inv.sys, paths,
                                                engine.account_envs, log)) {
    options.background = *std::move(checks);
  }
  Status result = daemon::Run(ctx, std::move(options));
  if (!result && Is(result.error(), daemon::kErrLocked)) {
    log->Info("another qo daemon of this identity is running, so this one "
              "exits",
              {{"error", result.error()}});
    if (!StderrIsConsole(inv) && !SameFile(inv.sys->err.get(), log_fd)) {
      QO_TRY(termtext::Fprintf(inv.Err(),
                               "Another qo daemon of this identity is "
                               "running, so this one exits.\n"));
    }
    return Ok();
  }
  return result;
}

}  // namespace

Status RunDaemonRun(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  QO_ASSIGN_OR_RETURN(bool go_on,
                      PassLogonGate(inv, paths, AllUsersLabel(inv.sys->goos)));
  if (!go_on) return Ok();
  QO_ASSIGN_OR_RETURN(Fd log_file, OpenDaemonLog(paths));
  std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(log_file.get());
  if (StderrIsConsole(inv)) {
    writer = std::make_shared<TeeWriter>(writer, inv.sys->err);
  }
  std::shared_ptr<logging::Logger> log = logging::NewDaemon(writer, inv.level);
  // The daemon holds session keys and released values: no core dump, and no
  // other process of this account may read its memory (ptrace, /proc/pid/mem).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    log->Warn("the daemon could not make itself non-dumpable",
              {{"error", ErrnoText(errno)}});
  }
  Status result;
  {
    // What linked libraries log goes to the daemon's log while it runs.
    logging::RouteLibraryLogs(log);
    struct Back {
      std::shared_ptr<logging::Logger> cli;
      ~Back() { logging::RouteLibraryLogs(cli); }
    } back{inv.log};
    SignalContext signals(inv);
    result = DaemonBody(inv, signals.ctx(), paths, log, log_file.get());
  }
  if (!result) {
    log->Error("daemon failed", {{"error", result.error()}});
  }
  return result;
}

Status RunDaemonSupervise(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  if (!inv.sys->executable) {
    return Fail(Error::New("finding the qo binary: no executable path"));
  }
  Result<std::string> exe = inv.sys->executable();
  if (!exe) {
    return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
  }
  QO_ASSIGN_OR_RETURN(
      bool go_on, PassLogonGate(inv, paths, "the logon task"));
  if (!go_on) return Ok();
  QO_ASSIGN_OR_RETURN(Fd log_file, OpenDaemonLog(paths));
  std::vector<std::string> args = {"daemon", "run"};
  if (paths.machine) args.push_back("--machine");
  std::shared_ptr<logging::Logger> log = logging::NewDaemon(
      std::make_shared<FdWriter>(log_file.get()), inv.level);
  SignalContext signals(inv);
  int log_fd = log_file.get();
  auto run = [&](const Context& ctx) {
    return RunChild(ctx, *exe, args, log_fd);
  };
  return daemon::Supervise(signals.ctx(), daemon::kWindowsRestart, run, *log,
                           Clock::Real(), inv.sys->sleep);
}

}  // namespace qo::commands
