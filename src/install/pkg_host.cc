#include "install/pkg_host.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "daemon/client.h"
#include "daemon/server.h"
#include "fmt/format.h"
#include "frame/fsutil.h"
#include "platform/exec.h"

namespace qo::install {
namespace {

constexpr Duration kDaemonWait = std::chrono::seconds(10);
constexpr size_t kMaxOutput = 1 << 20;

class OwnedFdWriter : public Writer {
 public:
  explicit OwnedFdWriter(int fd) : fd_(fd) {}
  ~OwnedFdWriter() override { Close(); }
  Status Write(std::string_view data) override {
    if (fd_ < 0) return Failf("writing a closed log");
    return FdWriter(fd_).Write(data);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string ExitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  }
  return "ended oddly";
}

Result<int> StatOwner(std::string_view path, bool group) {
  struct stat st;
  std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", p, errno));
  return static_cast<int>(group ? st.st_gid : st.st_uid);
}

Result<int> WaitDaemon(const Context& ctx, const scope::Paths& paths) {
  daemon::Client client = daemon::NewClient(paths);
  QO_ASSIGN_OR_RETURN(auto status, client.WaitRunning(ctx, kDaemonWait, nullptr));
  return static_cast<int>(status.pid());
}

Result<int> StopOtherDaemon(const Context& ctx, const scope::Paths& paths,
                            int unit_pid) {
  daemon::Client client = daemon::NewClient(paths);
  auto status = client.Status(ctx);
  if (!status) {
    if (Is(status.error(), daemon::kErrNotRunning)) return 0;
    return Fail(std::move(status).error());
  }
  int pid = static_cast<int>(status->pid());
  if (pid == unit_pid) return 0;
  Status stopped = client.Stop(ctx, kDaemonWait);
  if (!stopped) return Fail(std::move(stopped).error());
  return pid;
}

}  // namespace

Result<LogFile> OpenPkgLog(const scope::Paths& machine) {
  std::string dir = DirOf(machine.log_file);
  QO_TRY(fsutil::PrivateDir(dir));
  std::string path = dir + "/" + std::string(kPkgLog);
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto writer = std::make_shared<OwnedFdWriter>(fd);
  return LogFile{writer, [writer] { writer->Close(); }};
}

Result<int> UnitPID(const Context& ctx, std::string_view unit) {
  QO_ASSIGN_OR_RETURN(std::string systemctl,
                      platform::LookIn(kRootPath, "systemctl"));
  Result<std::string> out = platform::Output(
      ctx, systemctl, {"show", "--property=MainPID", "--value", std::string(unit)});
  if (!out) {
    return Fail(Wrapf(std::move(out).error(), "systemctl show {}", unit));
  }
  std::string_view text = TrimSpace(*out);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Failf("parsing the main process id {}: invalid syntax", Q(text));
  }
  return pid;
}

Status RunAsUser(const Context& ctx, int uid, int gid,
                 const std::vector<std::string>& env, std::string_view tool,
                 const std::vector<std::string>& args) {
  QO_ASSIGN_OR_RETURN(std::string path, platform::LookIn(kRootPath, tool));
  std::string joined = Join(args, " ");
  auto failed = [&](Error cause, std::string_view output) {
    std::string text = fmt::format("{} {}: {}: {}", tool, joined, cause.Text(),
                                   TrimSpace(output));
    return Fail(Error::WithCause(std::move(text), std::move(cause)));
  };
  if (ctx.Done()) return failed(*ctx.Err(), "");
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argv_text = {std::string(tool)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return failed(Errorf("pipe: {}", ErrnoText(errno)), "");
  }
  gid_t group = static_cast<gid_t>(gid);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return failed(Errorf("fork/exec {}: {}", path, ErrnoText(err)), "");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    // Groups, then the group, then the user: a failed drop ends the child
    // before the tool runs with more rights than asked.
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 ||
        ::setuid(static_cast<uid_t>(uid)) != 0) {
      static const char kMsg[] = "qo: dropping to the user failed\n";
      (void)!::write(2, kMsg, sizeof kMsg - 1);
      ::_exit(126);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    static const char kExec[] = "qo: exec failed\n";
    (void)!::write(2, kExec, sizeof kExec - 1);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string output;
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (!killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kMaxOutput) {
      output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !killed) return Ok();
  Error end = Error::New(ExitText(status));
  if (killed) end = Error::WithCause(end.Text(), ctx.Err().value_or(end));
  Status result = failed(std::move(end), output);
  if (!killed && WIFEXITED(status)) {
    return Fail(std::move(result).error().WithPayload(
        platform::ExitStatus{WEXITSTATUS(status)}));
  }
  return result;
}

PkgHost NewPkgHost() {
  PkgHost host;
  host.prepare_dirs = [](const scope::Paths& p) { return daemon::PrepareDirs(p); };
  host.wait_daemon = WaitDaemon;
  host.stop_other_daemon = StopOtherDaemon;
  host.unit_pid = UnitPID;
  host.log_file = OpenPkgLog;
  host.file_owner = [](std::string_view p) { return StatOwner(p, false); };
  host.file_group = [](std::string_view p) { return StatOwner(p, true); };
  host.user_gid = [](int uid) -> Result<int> {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int err = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(),
                           &found);
    if (err != 0) return Failf("user: lookup userid {}: {}", uid, ErrnoText(err));
    if (!found) return Failf("user: unknown userid {}", uid);
    return static_cast<int>(pw.pw_gid);
  };
  // Ending the processes of a folder is done on macOS and Windows only.
  host.stop_under = [](const Context&, std::string_view)
      -> Result<std::vector<int>> {
    return Failf("ending the processes of a folder is not part of this build");
  };
  host.run_as_user = RunAsUser;
  return host;
}

}  // namespace qo::install
