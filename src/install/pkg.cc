#include "install/pkg.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "daemon/service/autostart.h"
#include "daemon/service/host.h"
#include "daemon/service/launchd.h"
#include "fmt/format.h"
#include "frame/fsutil.h"
#include "install/macos.h"
#include "install/pkg_systemd.h"

namespace qo::install {
namespace {

// Writes every line to both writers; the first failure is the result.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::shared_ptr<Writer> a, std::shared_ptr<Writer> b)
      : a_(std::move(a)), b_(std::move(b)) {}
  Status Write(std::string_view data) override {
    Status first = a_->Write(data);
    Status second = b_->Write(data);
    return first ? second : first;
  }

 private:
  std::shared_ptr<Writer> a_;
  std::shared_ptr<Writer> b_;
};

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

std::string PkgRun::Under(std::string_view rel) const {
  std::string joined = sys().root;
  joined += '/';
  joined += rel;
  return CleanPath(joined);
}

Status PkgRun::Systemctl(const Context& ctx, std::vector<std::string> args) const {
  return sys().runner->Run(ctx, "systemctl", args);
}

void PkgRun::OpenLog() {
  Result<LogFile> file = host.log_file(p);
  if (!file) {
    log->Warn("cannot open the pkg log", {{"error", file.error()}});
    return;
  }
  log = logging::NewDaemon(std::make_shared<TeeWriter>(file->writer, console),
                           inv->level);
  close_log = file->close ? file->close : [] {};
}

std::vector<PkgUser> PkgRun::Users() const {
  std::vector<PkgUser> users;
  std::string parent = Under(sys().goos == "darwin" ? "Users" : "home");
  std::error_code ec;
  std::filesystem::directory_iterator it(parent, ec);
  if (ec) {
    log->Warn("listing the home folders failed",
              {{"error", PathError("open", parent, ec.value())}});
    return users;
  }
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name == "Shared" || name.starts_with('.')) continue;
    std::string home = parent + "/" + name;
    struct stat st;
    if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Result<int> owner = host.file_owner(home);
    if (!owner || *owner == 0) continue;
    users.push_back({home, *owner});
  }
  return users;
}

void PkgRun::Remove(std::string_view path) const {
  std::string p_(path);
  if (::unlink(p_.c_str()) == 0 || errno == ENOENT) return;
  log->Warn("removing a file failed",
            {{"path", p_}, {"error", PathError("remove", p_, errno)}});
}

bool NixOS(std::string_view root) {
  std::string path = CleanPath(std::string(root) + "/etc/os-release");
  Result<std::string> text = ReadFile(path);
  if (!text) return false;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line = TrimSpace(std::string_view(*text).substr(pos, nl - pos));
    pos = nl + 1;
    if (!line.starts_with("ID=")) continue;
    std::string_view id = line.substr(3);
    while (!id.empty() && (id.front() == '"' || id.front() == '\'')) {
      id.remove_prefix(1);
    }
    while (!id.empty() && (id.back() == '"' || id.back() == '\'')) {
      id.remove_suffix(1);
    }
    return id == "nixos";
  }
  return false;
}

std::string PkgLogPath(const scope::Paths& machine) {
  return DirOf(machine.log_file) + "/" + std::string(kPkgLog);
}

Result<PkgRun> NewPkgRun(frame::Invocation& inv) {
  const frame::System& sys = *inv.sys;
  if (sys.goos != "darwin" && sys.goos != "linux") {
    return Fail(Error::From(kErrPkgOnly));
  }
  if (sys.goos == "linux" && NixOS(sys.root)) {
    return Failf(
        "qo pkg does not run on NixOS: the NixOS module of the Quellora flake "
        "sets up the daemons (services.quellora.enable)");
  }
  if (!sys.admin) return Failf("qo pkg needs root: the installer runs it as root");
  if (!sys.executable) return Failf("finding the qo binary: no executable");
  Result<std::string> exe = sys.executable();
  if (!exe) return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
  QO_ASSIGN_OR_RETURN(scope::Paths paths, frame::IdentityPaths(sys, true));
  if (!sys.pkg) return Failf("qo pkg has no installer steps on this system");
  PkgRun run;
  run.inv = &inv;
  run.host = *sys.pkg;
  run.p = std::move(paths);
  run.exe = service::MachineExecutable(*exe);
  run.console = sys.err;
  run.log = logging::NewDaemon(sys.err, inv.level);
  return run;
}

Status RunPkgInstall(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(PkgRun run, NewPkgRun(inv));
  QO_TRY(run.host.prepare_dirs(run.p));
  run.OpenLog();
  Status result = Ok();
  if (run.sys().goos == "linux") {
    result = SystemdActions(run).Install(inv.ctx);
  } else {
    result = MacInstall(run, inv.ctx);
  }
  run.close_log();
  return result;
}

Status RunPkgUninstall(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(PkgRun run, NewPkgRun(inv));
  run.OpenLog();
  if (run.sys().goos == "linux") {
    SystemdActions(run).Uninstall(inv.ctx);
  } else {
    MacUninstall(run, inv.ctx);
  }
  run.close_log();
  return Ok();
}

}  // namespace qo::install
