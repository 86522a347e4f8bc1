#include "install/uninstall.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "daemon/service/autostart.h"
#include "daemon/service/launchd.h"
#include "frame/install_paths.h"
#include "frame/termtext.h"
#include "install/macos.h"

namespace qo::install {
namespace {

bool LinkExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

}  // namespace

std::vector<PkgItem> InstalledItems(PkgRun& run) {
  std::vector<PkgItem> items;
  Result<std::unique_ptr<service::DaemonService>> manager =
      service::ServiceManager(*run.inv, run.p);
  if (manager && *manager) {
    items.push_back({"the machine daemon's launchd job", (*manager)->UnitPath()});
  }
  items.push_back({"the launchd job for all users",
                   service::AllUsersAgentPath(run.sys().root)});
  items.push_back({std::string(kPkgProgram), run.Under(kPkgProgram)});
  std::string link = run.Under(kPkgLink);
  char target[4096];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  if (n >= 0 && std::string_view(target, static_cast<size_t>(n)) == kPkgProgram) {
    items.push_back({"the link /usr/local/bin/qo", link});
  }
  std::erase_if(items, [](const PkgItem& item) { return !LinkExists(item.path); });
  return items;
}

Status Report(PkgRun& run, const std::vector<PkgItem>& items) {
  std::vector<std::string> removed;
  std::vector<std::string> left;
  for (const PkgItem& item : items) {
    (LinkExists(item.path) ? left : removed).push_back(item.name);
  }
  std::string receipt = "the pkg receipt " + std::string(kPkgReceipt);
  (run.forgot ? removed : left).push_back(receipt);
  Writer& out = *run.sys().out;
  if (!removed.empty()) {
    QO_TRY(termtext::Fprintf(out, "Removed qo from this Mac:\n"));
    for (const std::string& name : removed) {
      QO_TRY(termtext::Fprintf(out, "  {}\n", name));
    }
  }
  QO_TRY(termtext::Fprintf(
      out, "Each user's qo data stays in ~/.qo. The machine's stays in {}.\n",
      DirOf(run.p.state_dir)));
  if (left.empty()) return Ok();
  return Failf("qo could not remove {}. {} says why", Join(left, ", "),
               PkgLogPath(run.p));
}

Status RunUninstall(frame::Invocation& inv) {
  const frame::System& sys = *inv.sys;
  if (sys.goos != "darwin") {
    return Failf(
        "qo uninstall removes the macOS pkg only. Remove qo here the way you "
        "installed it");
  }
  std::string cask = frame::BrewCaskroom(sys.root);
  if (!cask.empty()) {
    return Failf(
        "{} exists: Homebrew installed qo, so qo changed nothing.\nRun brew "
        "uninstall --cask quellora. With --zap, brew also deletes ~/.qo",
        cask);
  }
  if (!sys.admin) return Failf("qo uninstall needs root: run sudo qo uninstall");
  std::string program = CleanPath(sys.root + "/" + std::string(kPkgProgram));
  struct stat st;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failf(
        "the Quellora pkg did not install this qo: {} is missing, so qo "
        "changed nothing",
        kPkgProgram);
  }
  QO_ASSIGN_OR_RETURN(PkgRun run, NewPkgRun(inv));
  run.console = std::make_shared<DiscardWriter>();
  run.log = logging::NewDaemon(run.console, inv.level);
  run.OpenLog();
  std::vector<PkgItem> items = InstalledItems(run);
  MacUninstall(run, inv.ctx);
  Status result = Report(run, items);
  run.close_log();
  return result;
}

}  // namespace qo::install
