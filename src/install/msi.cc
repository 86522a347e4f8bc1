#include "install/msi.h"

#include <string>
#include <utility>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/file.h"
#include "daemon/client.h"
#include "daemon/server.h"
#include "daemon/service/host.h"
#include "daemon/service/task.h"
#include "frame/system.h"

namespace qo::install {
namespace {

// The folder of a Windows or POSIX path.
std::string DirOf(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return ".";
  return std::string(path.substr(0, cut));
}

Error WindowsOnly() { return Error::New("qo msi runs on Windows only"); }

class StandInService : public MSIService {
 public:
  Status Disable(const Context&) override { return Fail(WindowsOnly()); }
  Status Enable(const Context&) override { return Fail(WindowsOnly()); }
  Result<bool> Installed() override { return Fail(WindowsOnly()); }
};

// The logon tasks through schtasks; listing them needs a console-less run
// that only Windows has.
class SchTasks : public MSITasks {
 public:
  explicit SchTasks(std::shared_ptr<platform::Runner> runner)
      : runner_(std::move(runner)) {}
  Status Delete(const Context& ctx, std::string_view name) override {
    return service::DeleteTask(ctx, *runner_, name);
  }
  Status Register(const Context& ctx, std::string_view folder,
                  std::string_view name, std::string_view xml) override {
    return service::RegisterTask(ctx, *runner_, folder, name, xml);
  }
  Result<std::vector<std::string>> UserTasks(const Context&) override {
    return Fail(Wrap(WindowsOnly(), "listing the scheduled tasks"));
  }

 private:
  std::shared_ptr<platform::Runner> runner_;
};

class OwnedFd : public Writer {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() override { Close(); }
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

}  // namespace

std::shared_ptr<const MSIHost> NewMSIHost(std::shared_ptr<platform::Runner> runner) {
  auto host = std::make_shared<MSIHost>();
  host->service = [](const service::ServiceConfig&) {
    return std::unique_ptr<MSIService>(new StandInService());
  };
  host->tasks = std::make_shared<SchTasks>(std::move(runner));
  host->stop_under = [](std::string_view) -> Result<std::vector<int>> {
    return Fail(WindowsOnly());
  };
  host->prepare_dirs = [](const scope::Paths& p) { return daemon::PrepareDirs(p); };
  host->wait_service = [](const Context& ctx, const scope::Paths& p) -> Status {
    daemon::Client client = daemon::NewClient(p);
    auto status = client.WaitRunning(ctx, std::chrono::seconds(10), nullptr);
    if (!status) return Fail(std::move(status).error());
    return Ok();
  };
  host->log_file = [](const scope::Paths& p) -> Result<LogFile> {
    std::string path = p.base_dir + "\\" + std::string(kMSILog);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", path, errno));
    auto writer = std::make_shared<OwnedFd>(fd);
    return LogFile{writer, [writer] { writer->Close(); }};
  };
  return host;
}

service::ServiceConfig MSIRun::Config() const {
  service::Spec spec;
  spec.exe = daemon_path;
  return service::WindowsService(spec);
}

void MSIRun::OpenLog() {
  Result<LogFile> file = host.log_file(p);
  if (!file) {
    log->Warn("cannot open the MSI log", {{"error", file.error()}});
    return;
  }
  std::shared_ptr<Writer> out = file->writer;
  const frame::System& sys = *inv->sys;
  if (sys.stderr_terminal && sys.stderr_terminal()) {
    struct Tee : Writer {
      std::shared_ptr<Writer> a, b;
      Status Write(std::string_view data) override {
        Status first = a->Write(data);
        Status second = b->Write(data);
        return first ? second : first;
      }
    };
    auto tee = std::make_shared<Tee>();
    tee->a = out;
    tee->b = sys.err;
    out = tee;
  }
  log = logging::NewDaemon(out, inv->level);
  close_log = file->close ? file->close : [] {};
}

void MSIRun::OpenCheckedLog() {
  Status prepared = host.prepare_dirs(p);
  if (!prepared) {
    log->Warn("the machine identity's folder failed its checks, so msi.log "
              "stays closed",
              {{"error", prepared.error()}});
    return;
  }
  OpenLog();
}

void MSIRun::RemoveService(const Context& ctx) {
  std::unique_ptr<MSIService> svc = host.service(Config());
  Result<bool> installed = svc->Installed();
  if (!installed) {
    log->Warn("checking the service failed", {{"error", installed.error()}});
    return;
  }
  if (!*installed) return;
  Status disabled = svc->Disable(ctx);
  if (!disabled) {
    log->Warn("removing the service failed", {{"error", disabled.error()}});
  } else {
    log->Info("removed the service", {{"service", service::kMachineServiceName}});
  }
}

void MSIRun::DeleteTask(const Context& ctx, std::string_view name) {
  Status deleted = host.tasks->Delete(ctx, name);
  if (!deleted) {
    log->Info("no task removed", {{"task", name}, {"error", deleted.error()}});
  } else {
    log->Info("removed the task", {{"task", name}});
  }
}

void MSIRun::RemoveUserTasks(const Context& ctx) {
  Result<std::vector<std::string>> names = host.tasks->UserTasks(ctx);
  if (!names) {
    log->Warn("listing the per-user tasks failed", {{"error", names.error()}});
    return;
  }
  for (const std::string& name : *names) DeleteTask(ctx, name);
}

Result<MSIRun> NewMSIRun(frame::Invocation& inv) {
  const frame::System& sys = *inv.sys;
  if (sys.goos != "windows") return Failf("qo msi runs on Windows only");
  if (!sys.admin) {
    return Failf("qo msi needs an administrator: the MSI runs it as SYSTEM");
  }
  if (!sys.executable) return Failf("finding the qo binary: no executable");
  Result<std::string> exe = sys.executable();
  if (!exe) return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
  QO_ASSIGN_OR_RETURN(scope::Paths paths, frame::IdentityPaths(sys, true));
  if (!sys.msi) return Failf("qo msi runs on Windows only");
  MSIRun run;
  run.inv = &inv;
  run.host = *sys.msi;
  run.p = std::move(paths);
  run.dir = DirOf(*exe);
  run.daemon_path = run.dir + "\\qo-daemon.exe";
  run.log = logging::NewDaemon(sys.err, inv.level);
  return run;
}

Status RunMSIInstall(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(MSIRun run, NewMSIRun(inv));
  QO_TRY(run.host.prepare_dirs(run.p));
  run.OpenLog();
  auto stop = [&run](std::string_view line, Error err,
                     std::initializer_list<logging::Field> fields = {}) {
    if (fields.size() == 0) {
      run.log->Error(line, {{"error", err}});
    } else {
      run.log->Error(line, fields);
    }
    run.close_log();
    return Fail(std::move(err));
  };
  run.log->Info("installing", {{"dir", run.dir}});
  Status safe = service::CheckServiceFolder(*inv.sys, run.daemon_path);
  if (!safe) {
    if (const auto* unsafe = As<service::UnsafeFolder>(safe.error())) {
      return stop("install refused: accounts other than administrators can "
                  "change the install folder",
                  safe.error(), {{"writer_sids", Json(unsafe->SIDs())}});
    }
    return stop("checking the install folder failed", safe.error());
  }
  run.RemoveUserTasks(inv.ctx);
  std::unique_ptr<MSIService> svc = run.host.service(run.Config());
  if (Status enabled = svc->Enable(inv.ctx); !enabled) {
    return stop("installing the service failed", enabled.error());
  }
  if (Status waited = run.host.wait_service(inv.ctx, run.p); !waited) {
    return stop("the service's daemon did not answer", waited.error());
  }
  Status registered =
      run.host.tasks->Register(inv.ctx, run.p.base_dir, kAllUsersTask,
                               service::AllUsersTaskXML(run.daemon_path));
  if (!registered) {
    return stop("registering the logon task failed", registered.error());
  }
  run.log->Info("installed", {{"service", service::kMachineServiceName},
                              {"task", kAllUsersTask}});
  run.close_log();
  return Ok();
}

Status RunMSIUninstall(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(MSIRun run, NewMSIRun(inv));
  run.OpenCheckedLog();
  run.log->Info("uninstalling", {{"dir", run.dir}});
  run.RemoveService(inv.ctx);
  run.DeleteTask(inv.ctx, kAllUsersTask);
  run.RemoveUserTasks(inv.ctx);
  std::vector<int> ended;
  Result<std::vector<int>> stopped = run.host.stop_under(run.dir);
  if (!stopped) {
    run.log->Warn("ending the processes of the install folder failed",
                  {{"error", stopped.error()}});
  } else {
    ended = std::move(*stopped);
  }
  run.log->Info("uninstalled", {{"ended_pids", Json(ended)}});
  run.close_log();
  return Ok();
}

Status RunMSIUndoInstall(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(MSIRun run, NewMSIRun(inv));
  run.OpenCheckedLog();
  run.log->Info("undoing the install", {{"dir", run.dir}});
  run.RemoveService(inv.ctx);
  run.DeleteTask(inv.ctx, kAllUsersTask);
  run.close_log();
  return Ok();
}

}  // namespace qo::install
