#include "install/macos.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file.h"
#include "daemon/service/autostart.h"
#include "daemon/service/host.h"
#include "daemon/service/launchd.h"
#include "fmt/format.h"
#include "frame/fsutil.h"

namespace qo::install {
namespace {

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The user's group: the user database's, else the home folder's.
Result<int> GroupOf(const PkgRun& run, int uid, const std::string& home) {
  Result<int> gid = run.host.user_gid(uid);
  if (!gid) gid = run.host.file_group(home);
  return gid;
}

Error JoinedOrOne(std::optional<Error> first, Error second) {
  if (!first) return second;
  return Error::Join({std::move(*first), std::move(second)});
}

}  // namespace

Status InstallMachineDaemon(PkgRun& run, const Context& ctx) {
  QO_ASSIGN_OR_RETURN(std::unique_ptr<service::DaemonService> manager,
                      service::ServiceManager(*run.inv, run.p));
  if (!manager) return Failf("qo has no service manager for this OS yet");
  Status enabled = manager->Enable(ctx);
  if (!enabled) {
    run.log->Error("installing the LaunchDaemon failed",
                   {{"error", enabled.error()}});
    return enabled;
  }
  Result<int> pid = run.host.wait_daemon(ctx, run.p);
  if (!pid) {
    run.log->Error("the machine daemon did not answer", {{"error", pid.error()}});
    return Fail(std::move(pid).error());
  }
  run.log->Info("the machine daemon runs",
                {{"launch_daemon", manager->UnitPath()}});
  return Ok();
}

void LinkOnPath(PkgRun& run) {
  std::string link = run.Under(kPkgLink);
  auto failed = [&](Error err) {
    run.log->Warn("qo is not on PATH at /usr/local/bin/qo", {{"error", err}});
  };
  Status made = service::MakeDirs(DirOf(link), 0755);
  if (!made) return failed(made.error());
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    return failed(Errorf("{} is not a link, so qo leaves it", link));
  }
  // A new link beside it, renamed over an earlier one.
  std::string temp = link + ".qo-link-" + std::to_string(::getpid());
  ::unlink(temp.c_str());
  if (::symlink(std::string(kPkgProgram).c_str(), temp.c_str()) != 0) {
    return failed(PathError("symlink", temp, errno));
  }
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    Error err = PathError("rename", link, errno);
    ::unlink(temp.c_str());
    return failed(std::move(err));
  }
  run.log->Info("linked qo into PATH", {{"link", kPkgLink}});
}

void RemoveUserAgent(PkgRun& run, const Context& ctx, const std::string& home,
                     int uid) {
  Result<int> gid = GroupOf(run, uid, home);
  Status removed = gid ? Ok() : Fail(gid.error());
  if (removed) {
    std::vector<std::string> env = {"PATH=" + std::string(kRootPath)};
    (void)run.host.run_as_user(
        ctx, uid, *gid, env, "launchctl",
        {"bootout", fmt::format("gui/{}/{}", uid, service::kUserJobLabel)});
    removed = run.host.run_as_user(
        ctx, uid, *gid, env, "rm",
        {"-f", "--",
         home + "/Library/LaunchAgents/" + std::string(service::kUserJobLabel) +
             ".plist"});
  }
  if (!removed) {
    run.log->Warn("left a per-user agent alone",
                  {{"uid", uid}, {"error", removed.error()}});
  }
}

Status MacInstall(PkgRun& run, const Context& ctx) {
  run.log->Info("installing", {{"exe", run.exe}});
  Status safe = service::CheckServiceFolder(run.sys(), run.exe);
  if (!safe) {
    run.log->Error("install refused: accounts other than root can change the "
                   "binary",
                   {{"error", safe.error()}});
    return safe;
  }
  LinkOnPath(run);
  std::optional<Error> machine;
  if (Status m = InstallMachineDaemon(run, ctx); !m) machine = m.error();
  std::vector<PkgUser> users = run.Users();
  for (const PkgUser& user : users) RemoveUserAgent(run, ctx, user.home, user.uid);
  std::string agent = service::AllUsersAgentPath(run.sys().root);
  std::string folder = DirOf(agent);
  if (Status made = service::MakeDirs(folder, 0755); !made) {
    run.log->Error("creating the LaunchAgents folder failed",
                   {{"error", made.error()}});
    return Fail(JoinedOrOne(machine, Wrapf(made.error(), "creating {}", folder)));
  }
  Status written = fsutil::WriteFile(
      agent, service::AllUsersAgentPlist(run.exe), 0644);
  if (!written) {
    run.log->Error("writing the LaunchAgent for all users failed",
                   {{"error", written.error()}});
    return Fail(JoinedOrOne(machine, written.error()));
  }
  for (const PkgUser& user : users) {
    Status loaded = service::LoadAllUsersAgent(ctx, *run.sys().runner,
                                               run.sys().root, user.uid);
    if (!loaded) {
      run.log->Info("the LaunchAgent for all users starts at this user's next "
                    "login",
                    {{"uid", user.uid}, {"error", loaded.error()}});
    } else {
      run.log->Info("loaded the LaunchAgent for all users", {{"uid", user.uid}});
    }
  }
  if (machine) {
    run.log->Error("installed for the users, but the machine daemon failed",
                   {{"error", *machine}});
    return Fail(std::move(*machine));
  }
  run.log->Info("installed", {{"launch_agent", agent}});
  return Ok();
}

void RemovePayload(PkgRun& run, const Context& ctx) {
  std::string link = run.Under(kPkgLink);
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) {
    run.log->Warn("removing the link failed",
                  {{"link", kPkgLink}, {"error", PathError("remove", link, errno)}});
  }
  std::string program = run.Under(kPkgProgram);
  run.Remove(program);
  std::string stop_at = run.Under("Library");
  for (std::string dir = DirOf(program); dir != stop_at && dir.size() > stop_at.size();
       dir = DirOf(dir)) {
    if (::rmdir(dir.c_str()) != 0) break;
  }
  Status forgot = run.sys().runner->Run(ctx, "pkgutil",
                                        {"--forget", std::string(kPkgReceipt)});
  if (!forgot) {
    run.log->Info("pkgutil kept no record of the package",
                  {{"error", forgot.error()}});
  } else {
    run.forgot = true;
  }
}

void MacUninstall(PkgRun& run, const Context& ctx) {
  run.log->Info("uninstalling", {{"exe", run.exe}});
  Result<std::unique_ptr<service::DaemonService>> manager =
      service::ServiceManager(*run.inv, run.p);
  if (!manager) {
    run.log->Warn("finding the LaunchDaemon failed", {{"error", manager.error()}});
  } else if (*manager) {
    Status disabled = (*manager)->Disable(ctx);
    if (!disabled) {
      run.log->Info("removing the LaunchDaemon reported an error",
                    {{"error", disabled.error()}});
    }
  }
  run.Remove(service::AllUsersAgentPath(run.sys().root));
  for (const PkgUser& user : run.Users()) {
    if (service::UnloadAllUsersAgent(ctx, *run.sys().runner, user.uid)) {
      run.log->Info("stopped the LaunchAgent for all users", {{"uid", user.uid}});
    }
    RemoveUserAgent(run, ctx, user.home, user.uid);
  }
  if (run.host.stop_under) {
    Result<std::vector<int>> ended =
        run.host.stop_under(ctx, run.Under("/Library/Quellora/bin"));
    if (!ended) {
      run.log->Warn("ending the processes of the install folder failed",
                    {{"error", ended.error()}});
    } else if (!ended->empty()) {
      run.log->Info("ended the processes of the install folder",
                    {{"pids", Json(*ended)}});
    }
  }
  RemovePayload(run, ctx);
  run.log->Info("uninstalled");
}

}  // namespace qo::install
