// The Linux package's systemd steps in a temporary root: the machine unit's
// states across installs (with systemctl --root changing the real links),
// the users' instances, a daemon outside systemd, and the uninstall.
#include "install/pkg_systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include "daemon/service/systemd.h"
#include "install/support/pkg_fixture.h"

namespace qo::install {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kMachineUnit[] =
    "[Unit]\nDescription=Quellora machine daemon\n\n[Service]\n"
    "ExecStart=/usr/bin/qo daemon run --machine\nRestart=on-failure\n\n"
    "[Install]\nWantedBy=multi-user.target\n";
constexpr char kUserUnit[] =
    "[Unit]\nDescription=Quellora daemon\n\n[Service]\n"
    "ExecStart=/usr/bin/qo daemon run\nRestart=on-failure\n\n"
    "[Install]\nWantedBy=default.target\n";

class PkgSystemdTest : public PkgFixture {
 protected:
  void SetUp() override {
    PkgFixture::SetUp();
    exe_ = root_ + "/usr/bin/qo";
    WriteAll(exe_, "#!/bin/sh\n");
    WriteAll(root_ + "/usr/lib/systemd/system/quellora-machine.service",
             kMachineUnit);
    WriteAll(root_ + "/usr/lib/systemd/user/quellora.service", kUserUnit);
    fs::create_directories(root_ + "/run/systemd/system");
    runner_->systemctl_root = root_;
    ASSERT_EQ(std::system("command -v systemctl >/dev/null"), 0)
        << "systemctl is missing: scripts/setup installs systemd";
  }

  // The runner's systemctl calls without the tool's name.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const std::string& c : runner_->calls) {
      if (c.rfind("systemctl ", 0) == 0) out.push_back(c.substr(10));
    }
    return out;
  }
  std::string IsEnabled() const {
    std::string command = "systemctl --root='" + root_ +
                          "' is-enabled quellora-machine.service 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string text(buf, n);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  std::string Record() const { return state_ + "/pkg-enabled"; }
  Status Install() {
    Result<PkgRun> run = NewPkgRun(inv_);
    EXPECT_TRUE(run) << run.error().Text();
    run->OpenLog();
    return SystemdActions(*run).Install(inv_.ctx);
  }
  void Uninstall() {
    Result<PkgRun> run = NewPkgRun(inv_);
    ASSERT_TRUE(run) << run.error().Text();
    run->OpenLog();
    SystemdActions(*run).Uninstall(inv_.ctx);
  }
};

TEST_F(PkgSystemdTest, TheMachineUnitsStatesAcrossInstalls) {
  const std::vector<std::string> full = {
      "daemon-reload", "enable quellora-machine.service",
      "restart quellora-machine.service", "--global enable quellora.service"};
  struct Case {
    std::string name;
    std::function<void()> before;
    std::vector<std::string> want_calls;
    std::string want_enabled;
    std::string want_info;
  } cases[] = {
      {"no record", [] {}, full, "enabled", "installed"},
      {"record, link present",
       [&] {
         WriteAll(Record(), "");
         ASSERT_EQ(std::system(("systemctl --root='" + root_ +
                                "' enable quellora-machine.service 2>/dev/null")
                                   .c_str()),
                   0);
       },
       full, "enabled", "installed"},
      {"record, link missing",
       [&] { WriteAll(Record(), ""); },
       {"daemon-reload", "try-restart quellora-machine.service",
        "--global enable quellora.service"},
       "disabled",
       "the machine daemon stays off: its unit was disabled after the last "
       "install. qo daemon enable --machine turns it on"},
      {"manual unit",
       [&] {
         WriteAll(root_ + "/etc/systemd/system/quellora-machine.service",
                  kMachineUnit);
       },
       {"disable quellora-machine.service", "daemon-reload",
        "enable quellora-machine.service", "restart quellora-machine.service",
        "--global enable quellora.service"},
       "enabled",
       "removed the manual machine unit: the package's unit replaces it"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/etc");
    fs::remove_all(state_);
    runner_->calls.clear();
    log_->clear();
    c.before();
    Status installed = Install();
    ASSERT_TRUE(installed) << installed.error().Text();
    EXPECT_THAT(Calls(), ElementsAreArray(c.want_calls));
    EXPECT_EQ(IsEnabled(), c.want_enabled);
    EXPECT_TRUE(Logged("INFO", c.want_info)) << log_->str();
    struct stat st;
    ASSERT_EQ(::stat(Record().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // A unit kept off keeps the record as it was.
    if (c.want_enabled == "enabled") {
      EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    EXPECT_FALSE(fs::exists(root_ + "/etc/systemd/system/quellora-machine.service") &&
                 fs::is_regular_file(fs::symlink_status(
                     root_ + "/etc/systemd/system/quellora-machine.service")));
    EXPECT_TRUE(service::AllUsersUnitEnabled(root_, "", ""));
  }
  // Every log line has its four fields.
  for (const LogLine& line : Log()) {
    EXPECT_THAT(line.time, HasSubstr("T"));
    EXPECT_TRUE(line.level == "INFO" || line.level == "DEBUG" ||
                line.level == "WARN" || line.level == "ERROR");
  }
}

TEST_F(PkgSystemdTest, WithoutSystemdRunningTheUnitsWaitForTheNextBoot) {
  fs::remove_all(root_ + "/run/systemd");
  ASSERT_TRUE(Install());
  EXPECT_THAT(Calls(), ElementsAre("enable quellora-machine.service",
                                   "--global enable quellora.service"));
  EXPECT_TRUE(fs::exists(Record()));
  EXPECT_TRUE(Logged("INFO",
                     "installed: systemd does not run here, so the daemons "
                     "start at the next boot"));
  EXPECT_THAT(host_calls_, IsEmpty());

  log_->clear();
  runner_->failures["systemctl enable quellora-machine.service"] = "no";
  Status failed_enable = Install();
  EXPECT_TRUE(failed_enable) << failed_enable.error().Text();
  EXPECT_TRUE(Logged("WARN",
                     "systemd does not run here, and the units could not be "
                     "enabled: nothing starts the daemons"));
}

TEST_F(PkgSystemdTest, EachRunningUserInstanceRestartsItsUnit) {
  for (const char* name : {"1000", "0", "abc", "1002"}) {
    WriteAll(root_ + "/run/user/" + name + "/systemd/private", "");
  }
  fs::create_directories(root_ + "/run/user/1001");  // no instance runs
  gids_[1000] = 1000;
  // 1002 has no entry in the user database: its runtime folder's group.
  ASSERT_EQ(::chown((root_ + "/run/user/1002").c_str(), 1002, 2002), 0);
  vars_["PATH"] = "/tmp/evil";
  vars_["XDG_RUNTIME_DIR"] = "/tmp/other";
  Refresh();
  ASSERT_TRUE(Install());
  std::string env =
      " [PATH=/usr/sbin:/usr/bin:/sbin:/bin] [XDG_RUNTIME_DIR=/run/user/";
  EXPECT_THAT(user_calls_,
              ElementsAre("1000:1000" + env + "1000] systemctl --user daemon-reload",
                          "1000:1000" + env +
                              "1000] systemctl --user restart quellora.service",
                          "1002:2002" + env + "1002] systemctl --user daemon-reload",
                          "1002:2002" + env +
                              "1002] systemctl --user restart quellora.service"));
  EXPECT_TRUE(Logged("INFO", "restarted the user unit for all users"));
}

TEST_F(PkgSystemdTest, ADaemonOutsideSystemd) {
  // Stopped before the restart, and named.
  stopped_pid_ = 1234;
  ASSERT_TRUE(Install());
  const LogLine* stopped = Find("stopped the machine daemon that ran outside systemd");
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->fields["pid"], 1234);
  EXPECT_THAT(host_calls_,
              ElementsAre("unit_pid quellora-machine.service",
                          "stop_other_daemon 5678", "wait_daemon",
                          "unit_pid quellora-machine.service"));
  // Still the one that answers after the restart: the install fails.
  log_->clear();
  answering_pid_ = 1234;
  Status installed = Install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().Text(),
            "a machine daemon that systemd did not start (pid 1234) runs, so "
            "quellora-machine.service does not: run sudo qo daemon stop "
            "--machine, then sudo qo pkg install");
  EXPECT_TRUE(Logged("ERROR", "systemd does not run the machine daemon"));
  EXPECT_TRUE(Logged("ERROR", "installed, but a step failed"));
}

TEST_F(PkgSystemdTest, AMissingPackagedUnitOrAnUnsafeProgramEndsIt) {
  sys_.untrusted_writers =
      [](std::string_view p) -> Result<std::vector<fsutil::Writer>> {
    return std::vector<fsutil::Writer>{{std::string(p), "1000", "alice"}};
  };
  Status unsafe = Install();
  ASSERT_FALSE(unsafe);
  EXPECT_THAT(unsafe.error().Text(), HasSubstr("which these accounts can change"));
  EXPECT_TRUE(Logged("ERROR",
                     "install refused: accounts other than root can change the "
                     "binary"));
  sys_.untrusted_writers =
      [](std::string_view) -> Result<std::vector<fsutil::Writer>> {
    return std::vector<fsutil::Writer>{};
  };
  std::string user_unit = root_ + "/usr/lib/systemd/user/quellora.service";
  fs::remove(user_unit);
  Status missing = Install();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "the package did not install " + user_unit + ": stat " + user_unit +
                ": no such file or directory");
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(PkgSystemdTest, UninstallDisablesEverythingAndKeepsAnotherQosUnit) {
  WriteAll(root_ + "/run/user/1000/systemd/private", "");
  gids_[1000] = 1000;
  ASSERT_TRUE(Install());
  std::string manual = root_ + "/etc/systemd/system/quellora-machine.service";
  WriteAll(manual, "[Service]\nExecStart=/opt/qo/qo daemon run --machine\n");
  runner_->calls.clear();
  user_calls_.clear();
  log_->clear();
  runner_->failures["systemctl --global disable quellora.service"] = "fails";
  Uninstall();
  EXPECT_FALSE(fs::exists(Record()));
  EXPECT_TRUE(fs::exists(manual));
  EXPECT_TRUE(Logged("INFO",
                     "kept the manual machine unit and its daemon: it runs "
                     "another qo than the package's"));
  EXPECT_THAT(Calls(), ElementsAre("--global disable quellora.service"));
  EXPECT_THAT(user_calls_,
              ElementsAre("1000:1000 [PATH=/usr/sbin:/usr/bin:/sbin:/bin] "
                          "[XDG_RUNTIME_DIR=/run/user/1000] systemctl --user "
                          "stop quellora.service"));
  EXPECT_TRUE(Logged("INFO",
                     "disabling the user unit for all users reported an error"));
  EXPECT_TRUE(Logged("INFO", "uninstalled"));

  // A manual unit of the package's program goes.
  WriteAll(manual, "[Service]\nExecStart=/usr/bin/qo daemon run --machine\n");
  runner_->calls.clear();
  Uninstall();
  EXPECT_FALSE(fs::exists(manual));
  EXPECT_THAT(Calls(), ElementsAre("disable --now quellora-machine.service",
                                   "--global disable quellora.service"));
  EXPECT_TRUE(Logged("INFO", "removed the manual machine unit: it ran the package's qo"));
}

TEST_F(PkgSystemdTest, EachUsersOwnUnitIsRemovedAsTheUser) {
  std::string home = root_ + "/home/alice";
  fs::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), 1000, 1000), 0);
  fs::create_directories(root_ + "/home/.cache");
  fs::create_directories(root_ + "/home/rootowned");
  WriteAll(root_ + "/home/afile", "");
  gids_[1000] = 100;
  ASSERT_TRUE(Install());
  std::string dir = home + "/.config/systemd/user/";
  EXPECT_THAT(user_calls_,
              ElementsAre("1000:100 [PATH=/usr/sbin:/usr/bin:/sbin:/bin] rm -f -- " +
                          dir + "quellora.service " + dir +
                          "default.target.wants/quellora.service"));
}

TEST_F(PkgSystemdTest, TheChecksBeforeAnyStep) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"windows", [&] { sys_.goos = "windows"; }, "qo pkg runs on macOS and Linux only"},
      {"nixos bare", [&] { WriteAll(root_ + "/etc/os-release", "NAME=x\nID=nixos\n"); },
       "qo pkg does not run on NixOS: the NixOS module of the Quellora flake "
       "sets up the daemons (services.quellora.enable)"},
      {"nixos quoted",
       [&] { WriteAll(root_ + "/etc/os-release", "  ID=\"nixos\"  \nID=debian\n"); },
       "qo pkg does not run on NixOS: the NixOS module of the Quellora flake "
       "sets up the daemons (services.quellora.enable)"},
      {"nixos single quotes", [&] { WriteAll(root_ + "/etc/os-release", "ID='nixos'\n"); },
       "qo pkg does not run on NixOS: the NixOS module of the Quellora flake "
       "sets up the daemons (services.quellora.enable)"},
      {"not root",
       [&] {
         WriteAll(root_ + "/etc/os-release", "ID=debian\nID=nixos\n");
         sys_.admin = false;
       },
       "qo pkg needs root: the installer runs it as root"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_.goos = "linux";
    sys_.admin = true;
    fs::remove_all(root_ + "/etc");
    c.setup();
    Result<PkgRun> run = NewPkgRun(inv_);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Text(), c.want);
    if (c.name == "windows") {
      EXPECT_TRUE(Is(run.error(), kErrPkgOnly));
    }
  }
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(host_calls_, IsEmpty());
}

}  // namespace
}  // namespace qo::install
