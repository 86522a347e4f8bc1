#include "install/pkg_systemd.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <utility>

#include "base/file.h"
#include "daemon/service/host.h"
#include "daemon/service/systemd.h"
#include "fmt/format.h"
#include "frame/fsutil.h"

namespace qo::install {
namespace {

constexpr std::string_view kPackagedProgram = "/usr/bin/qo";
constexpr std::string_view kMachineUnit = service::kMachineUnitName;
constexpr std::string_view kUserUnit = service::kUserUnitName;

Error Joined(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  return Error::Join(std::move(errors));
}

// A positive decimal number and nothing else.
std::optional<int> UID(std::string_view name) {
  int value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string SystemdActions::RecordPath() const {
  return (std::filesystem::path(run_.p.state_dir) /
          std::string(kMachineEnabledRecord))
      .string();
}

Result<bool> SystemdActions::MachineTurnedOff() const {
  struct stat st;
  std::string record = RecordPath();
  if (::stat(record.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Wrap(PathError("stat", record, errno),
                     "reading the record of the last install"));
  }
  std::string link = service::MachineUnitLink(run_.sys().root);
  if (::lstat(link.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return Fail(Wrap(PathError("lstat", link, errno),
                   "reading the link of the machine daemon's unit"));
}

Status SystemdActions::RecordMachineEnabled() const {
  QO_TRY(fsutil::PrivateDir(run_.p.state_dir));
  return fsutil::WriteFile(RecordPath(), "", 0600);
}

std::pair<std::string, bool> SystemdActions::ManualMachineUnit() const {
  std::string path = service::ManualMachineUnitPath(run_.sys().root);
  struct stat st;
  bool present = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return {path, present};
}

std::pair<std::string, bool> SystemdActions::ManualMachineUnitOfOtherQo()
    const {
  auto [path, present] = ManualMachineUnit();
  if (!present) return {path, false};
  Result<std::string> program = service::SystemdProgram(path);
  // A unit whose program does not read counts as the package's.
  return {path, program && *program != kPackagedProgram};
}

Status SystemdActions::StopDaemonOutsideUnit(const Context& ctx) {
  Result<int> unit_pid = run_.host.unit_pid(ctx, kMachineUnit);
  if (!unit_pid) {
    return Fail(Wrap(std::move(unit_pid).error(),
                     "finding the process of the machine daemon's unit"));
  }
  Result<int> stopped = run_.host.stop_other_daemon(ctx, run_.p, *unit_pid);
  if (!stopped) {
    return Fail(Wrap(std::move(stopped).error(),
                     "stopping the machine daemon that runs outside systemd"));
  }
  if (*stopped != 0) {
    run_.log->Info("stopped the machine daemon that ran outside systemd",
                   {{"pid", *stopped}});
  }
  return Ok();
}

std::vector<SystemdUser> SystemdActions::UserManagers() const {
  std::vector<SystemdUser> users;
  std::string dir = run_.Under("run/user");
  std::error_code ec;
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      run_.log->Warn("listing the users' runtime folders failed",
                     {{"error", PathError("open", dir, ec.value())}});
    }
    return users;
  }
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::optional<int> uid = UID(name);
    if (!uid) continue;
    std::string runtime = dir + "/" + name;
    if (!service::UserManagerRuns(runtime)) continue;
    Result<int> gid = run_.host.user_gid(*uid);
    if (!gid) gid = run_.host.file_group(runtime);
    if (!gid) {
      run_.log->Info("qo cannot find this user's group, so it leaves the "
                     "user's daemon",
                     {{"uid", *uid}, {"error", gid.error()}});
      continue;
    }
    users.push_back({*uid, *gid});
  }
  return users;
}

Status SystemdActions::UserSystemctl(const Context& ctx, int uid, int gid,
                                     std::vector<std::string> args) const {
  args.insert(args.begin(), "--user");
  std::vector<std::string> env = {"PATH=" + std::string(kRootPath),
                                  fmt::format("XDG_RUNTIME_DIR=/run/user/{}", uid)};
  return run_.host.run_as_user(ctx, uid, gid, env, "systemctl", args);
}

void SystemdActions::RestartUserUnit(const Context& ctx, int uid, int gid) const {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"daemon-reload"},
        std::vector<std::string>{"restart", std::string(kUserUnit)}}) {
    Status ran = UserSystemctl(ctx, uid, gid, args);
    if (!ran) {
      run_.log->Info("the user unit for all users starts at this user's next "
                     "login",
                     {{"uid", uid}, {"error", ran.error()}});
      return;
    }
  }
  run_.log->Info("restarted the user unit for all users", {{"uid", uid}});
}

void SystemdActions::RemoveUserUnit(const Context& ctx, const std::string& home,
                                    int uid) const {
  // Removed as the user, so a link the user planted cannot make root delete
  // a file the user could not.
  Result<int> gid = run_.host.user_gid(uid);
  if (!gid) gid = run_.host.file_group(home);
  Status removed = gid ? Ok() : Fail(gid.error());
  if (removed) {
    std::string dir = home + "/.config/systemd/user/";
    removed = run_.host.run_as_user(
        ctx, uid, *gid, {"PATH=" + std::string(kRootPath)}, "rm",
        {"-f", "--", dir + std::string(kUserUnit),
         dir + "default.target.wants/" + std::string(kUserUnit)});
  }
  if (!removed) {
    run_.log->Warn("left a per-user unit alone",
                   {{"uid", uid}, {"error", removed.error()}});
  }
}

Status SystemdActions::KeepMachineOff(const Context& ctx, bool booted) {
  run_.log->Info("the machine daemon stays off: its unit was disabled after "
                 "the last install. qo daemon enable --machine turns it on",
                 {{"unit", kMachineUnit}});
  if (!booted) return Ok();
  Status stopped = StopDaemonOutsideUnit(ctx);
  if (!stopped) {
    run_.log->Error("the machine daemon outside systemd keeps the old binary",
                    {{"error", stopped.error()}});
    std::string text =
        stopped.error().Text() + ": run sudo qo daemon stop --machine";
    return Fail(Error::WithCause(std::move(text), std::move(stopped).error()));
  }
  Status restarted =
      run_.Systemctl(ctx, {"try-restart", std::string(kMachineUnit)});
  if (!restarted) {
    run_.log->Error("restarting the machine daemon failed",
                    {{"error", restarted.error()}});
    return restarted;
  }
  return Ok();
}

Status SystemdActions::InstallMachine(const Context& ctx, bool booted) {
  auto stop = [this](std::string_view line, Error err) -> Status {
    run_.log->Error(line, {{"error", err}});
    return Fail(std::move(err));
  };
  Result<bool> off = MachineTurnedOff();
  if (!off) {
    return stop("qo can't tell whether someone turned the machine daemon off",
                std::move(off).error());
  }
  auto [unit, manual] = ManualMachineUnit();
  if (manual && !*off) {
    std::string record = RecordPath();
    if (::remove(record.c_str()) != 0 && errno != ENOENT) {
      return stop("removing the record of the last install failed",
                  PathError("remove", record, errno));
    }
  }
  if (manual) {
    Status disabled = run_.Systemctl(ctx, {"disable", std::string(kMachineUnit)});
    if (!disabled) {
      run_.log->Info("disabling the manual machine unit reported an error",
                     {{"error", disabled.error()}});
    }
    if (::remove(unit.c_str()) != 0) {
      run_.log->Warn("removing the manual machine unit failed",
                     {{"unit", unit}, {"error", PathError("remove", unit, errno)}});
    } else {
      run_.log->Info(
          "removed the manual machine unit: the package's unit replaces it",
          {{"unit", unit}});
    }
  }
  if (booted) {
    Status reloaded = run_.Systemctl(ctx, {"daemon-reload"});
    if (!reloaded) return stop("reloading systemd failed", reloaded.error());
  }
  if (*off) return KeepMachineOff(ctx, booted);
  Status enabled = run_.Systemctl(ctx, {"enable", std::string(kMachineUnit)});
  if (!enabled) {
    return stop("enabling the machine daemon's unit failed", enabled.error());
  }
  Status recorded = RecordMachineEnabled();
  if (!recorded) {
    run_.log->Warn("the next upgrade turns the machine daemon on, even if "
                   "someone turns it off",
                   {{"error", recorded.error()}});
  }
  if (!booted) return Ok();
  Status outside = StopDaemonOutsideUnit(ctx);
  if (!outside) {
    run_.log->Warn("the machine daemon outside systemd can keep running",
                   {{"error", outside.error()}});
  }
  Status restarted = run_.Systemctl(ctx, {"restart", std::string(kMachineUnit)});
  if (!restarted) {
    return stop("restarting the machine daemon failed", restarted.error());
  }
  Result<int> answering = run_.host.wait_daemon(ctx, run_.p);
  if (!answering) {
    return stop("the machine daemon did not answer", answering.error());
  }
  Result<int> unit_pid = run_.host.unit_pid(ctx, kMachineUnit);
  if (unit_pid && *unit_pid != *answering) {
    unit_pid = Fail(Errorf(
        "a machine daemon that systemd did not start (pid {}) runs, so {} does "
        "not: run sudo qo daemon stop --machine, then sudo qo pkg install",
        *answering, kMachineUnit));
  }
  if (!unit_pid) {
    return stop("systemd does not run the machine daemon", unit_pid.error());
  }
  run_.log->Info("the machine daemon runs", {{"unit", kMachineUnit}});
  return Ok();
}

Status SystemdActions::Install(const Context& ctx) {
  run_.log->Info("installing", {{"exe", kPackagedProgram}});
  const frame::System& sys = run_.sys();
  Status safe = service::CheckServiceFolder(sys, run_.Under(kPackagedProgram));
  if (!safe) {
    run_.log->Error("install refused: accounts other than root can change the "
                    "binary",
                    {{"error", safe.error()}});
    return safe;
  }
  for (const std::string& unit : {service::VendorMachineUnitPath(sys.root),
                                  service::AllUsersUnitPath(sys.root)}) {
    struct stat st;
    if (::stat(unit.c_str(), &st) != 0) {
      Error missing = PathError("stat", unit, errno);
      run_.log->Error("a unit of the package is missing",
                      {{"unit", unit}, {"error", missing}});
      return Fail(Wrapf(std::move(missing), "the package did not install {}",
                        unit));
    }
  }
  bool booted = service::SystemdBooted(sys.root);
  std::vector<Error> failures;
  Status machine = InstallMachine(ctx, booted);
  if (!machine) failures.push_back(machine.error());
  Status users =
      run_.Systemctl(ctx, {"--global", "enable", std::string(kUserUnit)});
  if (!users) {
    run_.log->Error("enabling the user unit for all users failed",
                    {{"error", users.error()}});
    failures.push_back(users.error());
  }
  for (const PkgUser& user : run_.Users()) RemoveUserUnit(ctx, user.home, user.uid);
  if (booted) {
    for (const SystemdUser& user : UserManagers()) {
      RestartUserUnit(ctx, user.uid, user.gid);
    }
  }
  if (!booted) {
    if (!failures.empty()) {
      run_.log->Warn("systemd does not run here, and the units could not be "
                     "enabled: nothing starts the daemons",
                     {{"error", Joined(failures)}});
    } else {
      run_.log->Info("installed: systemd does not run here, so the daemons "
                     "start at the next boot");
    }
    return Ok();
  }
  if (failures.empty()) {
    run_.log->Info("installed");
    return Ok();
  }
  Error joined = Joined(std::move(failures));
  run_.log->Error("installed, but a step failed", {{"error", joined}});
  return Fail(std::move(joined));
}

void SystemdActions::Uninstall(const Context& ctx) {
  run_.log->Info("uninstalling", {{"exe", kPackagedProgram}});
  std::string record = RecordPath();
  if (::remove(record.c_str()) != 0 && errno != ENOENT) {
    run_.log->Warn("removing the record of the install failed",
                   {{"error", PathError("remove", record, errno)}});
  }
  bool booted = service::SystemdBooted(run_.sys().root);
  auto [manual, keep_manual] = ManualMachineUnitOfOtherQo();
  if (keep_manual) {
    run_.log->Info("kept the manual machine unit and its daemon: it runs "
                   "another qo than the package's",
                   {{"unit", manual}});
  } else {
    std::vector<std::string> args = {"disable"};
    if (booted) args.push_back("--now");
    args.emplace_back(kMachineUnit);
    Status disabled = run_.Systemctl(ctx, args);
    if (!disabled) {
      run_.log->Info("disabling the machine daemon's unit reported an error",
                     {{"error", disabled.error()}});
    }
  }
  Status global =
      run_.Systemctl(ctx, {"--global", "disable", std::string(kUserUnit)});
  if (!global) {
    run_.log->Info("disabling the user unit for all users reported an error",
                   {{"error", global.error()}});
  }
  if (booted) {
    for (const SystemdUser& user : UserManagers()) {
      Status stopped =
          UserSystemctl(ctx, user.uid, user.gid, {"stop", std::string(kUserUnit)});
      if (!stopped) {
        run_.log->Info("stopping a user's daemon reported an error",
                       {{"uid", user.uid}, {"error", stopped.error()}});
      } else {
        run_.log->Info("stopped the user unit for all users",
                       {{"uid", user.uid}});
      }
    }
  }
  for (const PkgUser& user : run_.Users()) RemoveUserUnit(ctx, user.home, user.uid);
  if (ManualMachineUnit().second && !keep_manual) {
    if (::remove(manual.c_str()) != 0 && errno != ENOENT) {
      run_.log->Warn("removing the manual machine unit failed",
                     {{"unit", manual}, {"error", PathError("remove", manual, errno)}});
    } else {
      run_.log->Info("removed the manual machine unit: it ran the package's qo",
                     {{"unit", manual}});
    }
  }
  run_.log->Info("uninstalled");
}

}  // namespace qo::install
