#include "daemon/start.h"

#include "daemon/service/launchd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "daemon/logs.h"
#include "daemon/server.h"
#include "daemon/service/host.h"
#include "daemon/service/autostart.h"
#include "daemon/service/systemd.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"
#include "frame/version.h"

namespace qo::daemon {
namespace {

constexpr int kFailureLines = 15;

// Whether the daemon's release is lower than this program's (both being
// releases).
bool Older(std::string_view daemon_version, std::string_view client_version) {
  auto [order, releases] =
      version::CompareReleases(daemon_version, client_version);
  return releases && order < 0;
}

// Releases a held lock on every way out of the function that took it.
struct HeldLock {
  std::optional<Lock> lock;
  ~HeldLock() {
    if (lock) lock->Release();
  }
};

// The restart lock, or none when another command kept it for the whole
// wait or the state folder does not exist yet.
Result<std::optional<Lock>> RestartLockOrNone(frame::Invocation& inv,
                                              const scope::Paths& paths) {
  Result<Lock> lock = LockRestart(inv.ctx, paths.state_dir, kRestartLockWait);
  if (lock) return std::optional<Lock>(*std::move(lock));
  if (Is(lock.error(), kErrRestarting) || ErrnoOf(lock.error()) == ENOENT) {
    return std::optional<Lock>();
  }
  return Fail(std::move(lock).error());
}

}  // namespace

std::string AllUsersLabel(std::string_view goos) {
  if (goos == "linux") return "the systemd user unit for all users";
  if (goos == "darwin") return "the LaunchAgent for all users";
  return "the logon task for all users";
}

bool AllUsersStarterStarts(const frame::Invocation& inv,
                           const scope::Paths& paths) {
  if (!service::UsesAllUsersTask(inv, paths)) return false;
  struct stat st {};
  std::string marker = paths.state_dir + "/" + std::string(service::kAutostartOff);
  if (::stat(marker.c_str(), &st) == 0) return false;
  if (inv.sys->goos == "linux") {
    std::string runtime =
        inv.sys->getenv ? inv.sys->getenv("XDG_RUNTIME_DIR") : std::string();
    return service::UserManagerRuns(runtime);
  }
  if (inv.sys->goos == "darwin" && inv.sys->runner) {
    return service::AllUsersAgentLoaded(inv.ctx, *inv.sys->runner, inv.sys->uid);
  }
  // The Windows logon task only runs at sign-in.
  return false;
}

std::vector<std::string> LinesSince(std::string_view path, int64_t offset,
                                    int count) {
  std::string clean = CleanPath(path);
  int fd = ::open(clean.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size < offset) offset = 0;
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return {};
  FdReader reader(fd);
  return LastLines(reader, static_cast<size_t>(count));
}

Error StartFailure(Error cause, std::string_view log_path, int64_t log_mark) {
  std::vector<std::string> lines =
      LinesSince(log_path, log_mark, kFailureLines);
  if (!lines.empty()) {
    std::string text = fmt::format("{}\nThe daemon wrote to {}:\n{}",
                                   cause.Text(), log_path, Join(lines, "\n"));
    return Error::WithCause(std::move(text), std::move(cause));
  }
  std::string text = fmt::format("{}\nThe daemon wrote nothing to {}",
                                 cause.Text(), log_path);
  return Error::WithCause(std::move(text), std::move(cause));
}

Result<v1::StatusResponse> WaitStarted(
    frame::Invocation& inv, const scope::Paths& paths, const Client& client,
    const std::shared_ptr<ExitQueue>& exited, int64_t log_mark) {
  Result<v1::StatusResponse> status =
      client.WaitRunning(inv.ctx, kStartWait, exited);
  if (status) return status;
  return Fail(StartFailure(std::move(status).error(), paths.log_file, log_mark));
}

namespace {

Result<v1::StatusResponse> StartAllUsersStarter(frame::Invocation& inv,
                                                const scope::Paths& paths,
                                                const Client& client) {
  QO_TRY(PrepareDirs(paths));
  int64_t mark = service::LogSize(paths.log_file);
  if (!inv.sys->runner) return Fail(Error::From(service::kErrUnsupported));
  if (inv.sys->goos == "linux") {
    QO_TRY(service::StartAllUsersUnit(inv.ctx, *inv.sys->runner));
  } else {
    QO_TRY(service::StartAllUsersAgent(inv.ctx, *inv.sys->runner, inv.sys->uid));
  }
  return WaitStarted(inv, paths, client, nullptr, mark);
}

}  // namespace

Result<v1::StatusResponse> StartDaemon(frame::Invocation& inv,
                                       const scope::Paths& paths,
                                       const Client& client) {
  // A daemon started now would only wait for the state lock and end.
  if (StandaloneHolds(paths.state_dir)) {
    return Fail(Error::From(kErrStandaloneHolds));
  }
  if (AllUsersStarterStarts(inv, paths)) {
    return StartAllUsersStarter(inv, paths, client);
  }
  QO_ASSIGN_OR_RETURN(std::unique_ptr<service::DaemonService> starter,
                      service::ServiceManager(inv, paths));
  bool installed = false;
  if (starter) {
    QO_ASSIGN_OR_RETURN(installed, starter->Installed());
  }
  int64_t mark = service::LogSize(paths.log_file);
  if (installed && service::ManagerStarts(inv, paths)) {
    QO_TRY(starter->Start(inv.ctx));
    return WaitStarted(inv, paths, client, nullptr, mark);
  }
  if (inv.sys->goos == "windows" && paths.machine) {
    return Fail(Error::New(
        "the QuelloraMachine service is not installed: run qo daemon enable "
        "--machine from an elevated prompt"));
  }
  if (!inv.sys->executable) return Fail(Error::New("finding the qo binary"));
  Result<std::string> exe = inv.sys->executable();
  if (!exe) return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
  std::vector<std::string> args = {"daemon", "run"};
  if (paths.machine) args.push_back("--machine");
  QO_ASSIGN_OR_RETURN(std::shared_ptr<ExitQueue> exited,
                      Spawn(*exe, args, paths.log_file));
  return WaitStarted(inv, paths, client, exited, mark);
}

Result<StartResult> StartUnderRestartLock(frame::Invocation& inv,
                                          const scope::Paths& paths,
                                          const Client& client) {
  // The lock file lives in the state folder: make the folder first, so that
  // commands that find no daemon on a fresh identity also start only one.
  // Where it cannot be made, the commands go on without the lock.
  // A folder refused as shared is refused before anything is made in it.
  Status dir = fsutil::PrivateDir(paths.state_dir);
  if (!dir && Is(dir.error(), fsutil::kErrSharedFolder)) {
    return Fail(std::move(dir).error());
  }
  HeldLock held;
  QO_ASSIGN_OR_RETURN(held.lock, RestartLockOrNone(inv, paths));
  Result<v1::StatusResponse> status = client.Status(inv.ctx);
  if (!status && Is(status.error(), kErrNotRunning)) {
    QO_ASSIGN_OR_RETURN(v1::StatusResponse started,
                        StartDaemon(inv, paths, client));
    return StartResult{std::move(started), true};
  }
  if (!status) return Fail(std::move(status).error());
  return StartResult{*std::move(status), false};
}

Result<v1::StatusResponse> DaemonStatusOrStart(frame::Invocation& inv,
                                               const scope::Paths& paths,
                                               const Client& client) {
  Result<v1::StatusResponse> status = client.Status(inv.ctx);
  if (!status && Is(status.error(), kErrNotRunning)) {
    return StartDaemon(inv, paths, client);
  }
  return status;
}

bool RestartHeld(const scope::Paths& paths, std::string_view daemon_version,
                 std::string_view client_version) {
  Result<std::string> content =
      ReadFile(paths.state_dir + "/" + std::string(kRestartHeld));
  if (!content) return false;
  return TrimSpace(*content) ==
         std::string(daemon_version) + " " + std::string(client_version);
}

void HoldRestart(frame::Invocation& inv, const scope::Paths& paths,
                 std::string_view daemon_version) {
  Status written = fsutil::WritePrivateFile(
      paths.state_dir + "/" + std::string(kRestartHeld),
      fmt::format("{} {}\n", daemon_version, inv.sys->version));
  if (!written) {
    (void)termtext::Fprintf(
        inv.Err(),
        "warning: qo could not record the versions it does not restart "
        "again: {}\n",
        written.error());
  }
}

std::string AllUsersStarterRunsOther(const frame::Invocation& inv,
                                     const scope::Paths& paths,
                                     std::string_view program) {
  if (!AllUsersStarterStarts(inv, paths)) return "";
  std::string label = AllUsersLabel(inv.sys->goos);
  Result<std::string> started = Fail(Error::New("no unit"));
  if (inv.sys->goos == "linux") {
    std::optional<std::string> unit =
        service::InstalledAllUsersUnit(inv.sys->root);
    if (unit) started = service::SystemdProgram(*unit);
  } else {
    started = service::AllUsersAgentProgram(inv.sys->root);
  }
  if (!started) return "qo cannot tell which qo " + label + " starts";
  if (!service::SamePath(*started, program)) {
    return label + " starts " + *started + ", not this qo";
  }
  return "";
}

std::string StartRunsOther(const frame::Invocation& inv,
                           const scope::Paths& paths) {
  Result<std::string> program = service::LastingExecutable(*inv.sys);
  if (!program) return "qo cannot find its own binary";
  if (service::UsesAllUsersTask(inv, paths)) {
    return AllUsersStarterRunsOther(inv, paths, *program);
  }
  Result<std::unique_ptr<service::DaemonService>> starter =
      service::ServiceManager(inv, paths);
  if (!starter || !*starter) return "";
  Result<bool> installed = (*starter)->Installed();
  if (!installed || !*installed || !service::ManagerStarts(inv, paths)) {
    return "";
  }
  Result<std::string> started = (*starter)->InstalledProgram();
  if (!started) return "qo cannot tell which qo its service starts";
  if (service::SamePath(*started, *program)) return "";
  return "its service starts " + *started + ", not this qo";
}

Result<RestartResult> RestartOlderDaemon(frame::Invocation& inv,
                                         const scope::Paths& paths,
                                         const Client& client,
                                         v1::StatusResponse status) {
  const std::string& mine = inv.sys->version;
  if (!Older(status.version(), mine)) return RestartResult{std::move(status)};
  if (RestartHeld(paths, status.version(), mine)) {
    return RestartResult{std::move(status)};
  }
  std::string other = StartRunsOther(inv, paths);
  if (!other.empty()) {
    (void)termtext::Fprintf(
        inv.Err(),
        "warning: the daemon runs version {}, older than this qo ({}), and "
        "{}, so qo leaves it running\n",
        status.version(), mine, other);
    return RestartResult{std::move(status), true};
  }
  HeldLock held;
  {
    Result<Lock> lock = LockRestart(inv.ctx, paths.state_dir, kRestartLockWait);
    if (!lock && Is(lock.error(), kErrRestarting)) {
      QO_ASSIGN_OR_RETURN(v1::StatusResponse now,
                          DaemonStatusOrStart(inv, paths, client));
      return RestartResult{std::move(now)};
    }
    if (!lock) return Fail(std::move(lock).error());
    held.lock = *std::move(lock);
  }
  Result<v1::StatusResponse> fresh = client.Status(inv.ctx);
  if (!fresh && Is(fresh.error(), kErrNotRunning)) {
    QO_ASSIGN_OR_RETURN(v1::StatusResponse started,
                        StartDaemon(inv, paths, client));
    return RestartResult{std::move(started)};
  }
  if (!fresh) return Fail(std::move(fresh).error());
  if (!Older(fresh->version(), mine)) return RestartResult{*std::move(fresh)};

  std::string old_version = fresh->version();
  Status stopped = client.Stop(inv.ctx, kStopWait);
  if (!stopped && !Is(stopped.error(), kErrNotRunning)) {
    return Fail(Wrapf(std::move(stopped).error(),
                      "stopping the daemon of version {} to run {}",
                      old_version, mine));
  }
  QO_ASSIGN_OR_RETURN(v1::StatusResponse restarted,
                      StartDaemon(inv, paths, client));
  if (Older(restarted.version(), mine)) {
    HoldRestart(inv, paths, restarted.version());
    (void)termtext::Fprintf(
        inv.Err(),
        "warning: the daemon still runs version {} after a restart, older "
        "than this qo ({}): qo does not restart it again for these versions\n",
        restarted.version(), mine);
    return RestartResult{std::move(restarted), true};
  }
  (void)termtext::Fprintf(
      inv.Err(),
      "Restarted the daemon to run version {} instead of {} (pid {}).\n",
      restarted.version(), old_version, restarted.pid());
  return RestartResult{std::move(restarted)};
}

void WarnVersion(frame::Invocation& inv, const v1::StatusResponse& status) {
  if (status.version() == inv.sys->version) return;
  (void)termtext::Fprintf(
      inv.Err(),
      "warning: the daemon runs version {} and this client is {}: run qo "
      "daemon restart\n",
      status.version(), inv.sys->version);
}

}  // namespace qo::daemon

namespace qo::daemon {
namespace {

class ClientLink : public service::DaemonLink {
 public:
  ClientLink(frame::Invocation& inv, scope::Paths paths)
      : inv_(inv), paths_(std::move(paths)), client_(NewClient(paths_)) {}

  Result<std::optional<int>> Running(const Context& ctx) override {
    Result<v1::StatusResponse> status = client_.Status(ctx);
    if (status) return std::optional<int>(static_cast<int>(status->pid()));
    if (Is(status.error(), kErrNotRunning)) return std::optional<int>();
    return Fail(std::move(status).error());
  }
  ::qo::Status Stop(const Context& ctx, Duration wait) override {
    return client_.Stop(ctx, wait);
  }
  ::qo::Status PrepareDirs() override { return daemon::PrepareDirs(paths_); }
  Result<int> WaitRunning(const Context& ctx, int64_t log_mark) override {
    Result<v1::StatusResponse> status =
        client_.WaitRunning(ctx, kStartWait, nullptr);
    if (!status) {
      return Fail(
          StartFailure(std::move(status).error(), paths_.log_file, log_mark));
    }
    return static_cast<int>(status->pid());
  }
  Result<int> StartDaemon(const Context&) override {
    QO_ASSIGN_OR_RETURN(v1::StatusResponse status,
                        daemon::StartDaemon(inv_, paths_, client_));
    return static_cast<int>(status.pid());
  }

 private:
  frame::Invocation& inv_;
  scope::Paths paths_;
  Client client_;
};

}  // namespace

std::unique_ptr<service::DaemonLink> NewDaemonLink(frame::Invocation& inv,
                                                   const scope::Paths& paths) {
  return std::make_unique<ClientLink>(inv, paths);
}

}  // namespace qo::daemon
