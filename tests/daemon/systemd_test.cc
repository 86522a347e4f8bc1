// The systemd starter: unit text, paths, the systemctl command lines, reading
// the program back, and the checks on units installed by packages.
#include "daemon/service/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/file.h"
#include "daemon/service/host.h"
#include "daemon/service/manager.h"
#include "daemon/support/fake_runner.h"
#include "frame/system.h"

namespace qo::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qo-systemd-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::umask(022);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Spec UserSpec() {
    Spec spec;
    spec.goos = "linux";
    spec.home = dir_ + "/home";
    spec.root = dir_ + "/root";
    spec.exe = "/usr/bin/qo";
    return spec;
  }
  Spec MachineSpec() {
    Spec spec = UserSpec();
    spec.machine = true;
    return spec;
  }
  std::unique_ptr<Manager> Make(const Spec& spec) {
    Result<std::unique_ptr<Manager>> m = New(spec, runner_);
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  std::string dir_;
  std::shared_ptr<testing::FakeRunner> runner_ =
      std::make_shared<testing::FakeRunner>();
  Context ctx_ = Context::Background();
};

constexpr char kUserUnit[] =
    "[Unit]\n"
    "Description=Quellora daemon\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/bin/qo daemon run\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=default.target\n";

constexpr char kMachineUnit[] =
    "[Unit]\n"
    "Description=Quellora daemon\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/bin/qo daemon run --machine\n"
    "Restart=on-failure\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST_F(SystemdTest, UserEnableWritesTheUnitThenReloadsAndEnables) {
  std::unique_ptr<Manager> m = Make(UserSpec());
  std::string path = dir_ + "/home/.config/systemd/user/quellora.service";
  EXPECT_EQ(m->UnitPath(), path);
  EXPECT_EQ(m->Installed(), false);

  ASSERT_TRUE(m->Enable(ctx_));
  EXPECT_EQ(ReadAll(path), kUserUnit);
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_EQ(ModeOf(dir_ + "/home/.config/systemd/user"), 0755);
  EXPECT_EQ(ModeOf(dir_ + "/home/.config"), 0755);
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl --user daemon-reload",
                          "systemctl --user enable --now quellora.service"));
  EXPECT_EQ(m->Installed(), true);
  EXPECT_EQ(m->InstalledProgram(), "/usr/bin/qo");

  runner_->calls.clear();
  ASSERT_TRUE(m->Start(ctx_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl --user start quellora.service"));

  runner_->calls.clear();
  ASSERT_TRUE(m->Disable(ctx_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl --user disable --now quellora.service",
                          "systemctl --user daemon-reload"));
  EXPECT_FALSE(fs::exists(path));
  // Nothing left to remove is no failure.
  EXPECT_TRUE(m->Disable(ctx_));
}

TEST_F(SystemdTest, UserUnitFolder) {
  struct Case {
    std::string config_home;
    std::string want;
  } cases[] = {
      {"", dir_ + "/home/.config/systemd/user/quellora.service"},
      {"relative/cfg", dir_ + "/home/.config/systemd/user/quellora.service"},
      {dir_ + "/cfg/", dir_ + "/cfg/systemd/user/quellora.service"},
  };
  for (const Case& c : cases) {
    Spec spec = UserSpec();
    spec.config_home = c.config_home;
    EXPECT_EQ(Make(spec)->UnitPath(), c.want) << c.config_home;
  }
}

TEST_F(SystemdTest, EnableStopsAtTheFirstFailingCommand) {
  runner_->failures["systemctl --user daemon-reload"] = "reload failed";
  std::unique_ptr<Manager> m = Make(UserSpec());
  Status enabled = m->Enable(ctx_);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Text(), "reload failed");
  EXPECT_EQ(runner_->calls.size(), 1u);
  // The manager refused it: the unit it wrote is taken back.
  EXPECT_EQ(m->Installed(), false);
}

TEST_F(SystemdTest, DisableRunsEveryStepAndJoinsTheFailures) {
  std::unique_ptr<Manager> m = Make(UserSpec());
  ASSERT_TRUE(m->Enable(ctx_));
  runner_->calls.clear();
  runner_->failures["systemctl --user disable --now quellora.service"] = "one";
  runner_->failures["systemctl --user daemon-reload"] = "two";
  Status disabled = m->Disable(ctx_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "one\ntwo");
  EXPECT_EQ(runner_->calls.size(), 2u);
  EXPECT_FALSE(fs::exists(m->UnitPath()));
}

// A unit that cannot be removed is reported after the failed commands, one
// per line, each still found by its identity.
TEST_F(SystemdTest, DisableThatCannotRemoveTheUnitReportsEveryFailure) {
  std::unique_ptr<Manager> m = Make(UserSpec());
  fs::create_directories(m->UnitPath() + "/inside");
  runner_->failures["systemctl --user daemon-reload"] = "two";
  Status disabled = m->Disable(ctx_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "two\nremoving " + m->UnitPath() +
                                         ": remove " + m->UnitPath() +
                                         ": directory not empty");
  ASSERT_EQ(disabled.error().Causes().size(), 2u);
  EXPECT_EQ(ErrnoOf(disabled.error().Causes()[1]), ENOTEMPTY);
  // Alone, the removal is the whole error.
  runner_->failures.clear();
  disabled = m->Disable(ctx_);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(ErrnoOf(disabled.error()), ENOTEMPTY);
}

TEST_F(SystemdTest, MachineUnitWrittenUnderRoot) {
  std::unique_ptr<Manager> m = Make(MachineSpec());
  std::string path = dir_ + "/root/etc/systemd/system/quellora-machine.service";
  EXPECT_EQ(m->UnitPath(), path);
  ASSERT_TRUE(m->Enable(ctx_));
  EXPECT_EQ(ReadAll(path), kMachineUnit);
  EXPECT_EQ(ModeOf(path), 0644);
  ASSERT_TRUE(m->Start(ctx_));
  ASSERT_TRUE(m->Disable(ctx_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl daemon-reload",
                          "systemctl enable --now quellora-machine.service",
                          "systemctl start quellora-machine.service",
                          "systemctl disable --now quellora-machine.service",
                          "systemctl daemon-reload"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(SystemdTest, PackagedMachineUnitIsOnlyEnabledAndDisabled) {
  std::string vendor =
      dir_ + "/root/usr/lib/systemd/system/quellora-machine.service";
  WriteAll(vendor, "[Service]\nExecStart=/opt/quellora/bin/qo daemon run\n");
  std::unique_ptr<Manager> m = Make(MachineSpec());
  std::string link = dir_ +
                     "/root/etc/systemd/system/multi-user.target.wants/"
                     "quellora-machine.service";
  EXPECT_EQ(m->UnitPath(), link);
  EXPECT_EQ(m->Installed(), false);

  ASSERT_TRUE(m->Enable(ctx_));
  EXPECT_FALSE(fs::exists(dir_ + "/root/etc/systemd/system"));
  // What systemctl enable would make.
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(vendor, link);
  EXPECT_EQ(m->Installed(), true);
  EXPECT_EQ(m->InstalledProgram(), "/opt/quellora/bin/qo");

  ASSERT_TRUE(m->Disable(ctx_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl daemon-reload",
                          "systemctl enable --now quellora-machine.service",
                          "systemctl disable --now quellora-machine.service"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(vendor));
}

TEST_F(SystemdTest, AdministratorsMachineUnitWinsOverThePackagedOne) {
  WriteAll(dir_ + "/root/usr/lib/systemd/system/quellora-machine.service", "");
  std::string manual =
      dir_ + "/root/etc/systemd/system/quellora-machine.service";
  // Even a dangling link there counts as the administrator's unit.
  fs::create_directories(fs::path(manual).parent_path());
  fs::create_symlink("/nowhere", manual);
  std::unique_ptr<Manager> m = Make(MachineSpec());
  EXPECT_EQ(m->UnitPath(), manual);
  EXPECT_FALSE(m->fields().packaged);
}

TEST_F(SystemdTest, QuotingReadsBackUnchanged) {
  struct Case {
    std::string arg;
    std::string quoted;
  } cases[] = {
      {"/usr/bin/qo", "/usr/bin/qo"},
      {"/opt/my apps/qo", "\"/opt/my apps/qo\""},
      {"/opt/100%/qo", "/opt/100%%/qo"},
      {"/opt/%h x/qo", "\"/opt/%%h x/qo\""},
      {"/opt/it's/qo", "\"/opt/it's/qo\""},
      {"/opt/a\"b\\c/qo", "\"/opt/a\\\"b\\\\c/qo\""},
      {"/opt/a\tb/qo", "\"/opt/a\\x09b/qo\""},
      {"/opt/a\nExecStartPre=/bin/evil",
       "\"/opt/a\\x0aExecStartPre=/bin/evil\""},
      {"--machine", "--machine"},
      {"", "\"\""},
      {"$HOME/qo", "$HOME/qo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemdQuote(c.arg), c.quoted) << c.arg;
    std::string unit = SystemdUnit({c.arg, "daemon", "run"}, "default.target");
    // One argument never adds a line.
    EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), 9) << c.arg;
    EXPECT_EQ(SystemdProgramOf(unit), c.arg) << unit;
  }
  // Only the program's leading prefix characters need quoting.
  EXPECT_THAT(SystemdUnit({"-/bin/qo", "-x"}, "default.target"),
              HasSubstr("\nExecStart=\"-/bin/qo\" -x\n"));
  EXPECT_EQ(SystemdProgramOf(SystemdUnit({"@/bin/qo"}, "default.target")),
            "@/bin/qo");
}

TEST_F(SystemdTest, ReadingTheProgram) {
  struct Case {
    std::string unit;
    std::string want;  // the program, or the error's text after "ERR "
  } cases[] = {
      {"ExecStart=\n", ""},
      {"  ExecStart=/bin/qo daemon run  \nExecStart=/other\n", "/bin/qo"},
      {"[Service]\nExecStart=/bin/qo", "/bin/qo"},
      {"ExecStart=\"/a b/qo\\\" daemon",
       "ERR the ExecStart line has an open quote"},
      {"ExecStart=\"/a b\\", "ERR the ExecStart line has an open quote"},
      {"ExecStart=\"/a\\qb\" x", "/aqb"},
      {"ExecStartPre=/bin/true\n", "ERR the unit has no ExecStart line"},
      {"", "ERR the unit has no ExecStart line"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = SystemdProgramOf(c.unit);
    if (c.want.starts_with("ERR ")) {
      ASSERT_FALSE(got) << c.unit;
      EXPECT_EQ(got.error().Text(), c.want.substr(4));
    } else {
      EXPECT_EQ(got, c.want) << c.unit;
    }
  }
}

TEST_F(SystemdTest, InstalledProgramOfAnEscapedPath) {
  Spec spec = UserSpec();
  spec.exe = "/opt/my apps/50%/qo";
  std::unique_ptr<Manager> m = Make(spec);
  Result<std::string> missing = m->InstalledProgram();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(),
              StartsWith("reading " + m->UnitPath() + ": "));
  ASSERT_TRUE(m->Enable(ctx_));
  EXPECT_THAT(ReadAll(m->UnitPath()),
              HasSubstr("ExecStart=\"/opt/my apps/50%%/qo\" daemon run\n"));
  EXPECT_EQ(m->InstalledProgram(), spec.exe);
  EXPECT_EQ(SystemdProgram(m->UnitPath()), spec.exe);

  WriteAll(m->UnitPath(), "[Service]\n");
  Result<std::string> none = m->InstalledProgram();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            m->UnitPath() + ": the unit has no ExecStart line");
}

TEST_F(SystemdTest, AProgramSystemdCannotStartIsRefusedBeforeWriting) {
  Spec spec = UserSpec();
  spec.exe = "/opt/it's/qo";
  std::unique_ptr<Manager> m = Make(spec);
  Status enabled = m->Enable(ctx_);
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().Text(), HasSubstr("systemd cannot start"));
  EXPECT_FALSE(fs::exists(m->UnitPath()));
  EXPECT_TRUE(runner_->calls.empty());
}

TEST_F(SystemdTest, NewByHostKind) {
  Spec spec = UserSpec();
  spec.goos = "windows";
  spec.machine = true;
  Result<std::unique_ptr<Manager>> windows = New(spec, runner_);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error().Text(),
            "the Windows machine identity is a service: use NewSCM");
  for (const char* goos : {"freebsd", ""}) {
    spec.goos = goos;
    spec.machine = false;
    Result<std::unique_ptr<Manager>> other = New(spec, runner_);
    ASSERT_FALSE(other);
    EXPECT_TRUE(Is(other.error(), kErrUnsupported)) << goos;
  }
  EXPECT_EQ(Manager(Manager::Fields{}).InstalledProgram().error().Text(),
            "qo cannot read the program of this service unit");
}

TEST_F(SystemdTest, AllUsersUnitChecks) {
  std::string root = dir_ + "/root";
  EXPECT_EQ(InstalledAllUsersUnit(root), std::nullopt);
  WriteAll(root + "/usr/lib/systemd/user/quellora.service", "");
  EXPECT_EQ(InstalledAllUsersUnit(root),
            root + "/usr/lib/systemd/user/quellora.service");
  WriteAll(root + "/etc/systemd/user/quellora.service", "");
  EXPECT_EQ(InstalledAllUsersUnit(root),
            root + "/etc/systemd/user/quellora.service");

  std::string own = dir_ + "/home/.config/systemd/user";
  std::string runtime = dir_ + "/run/user/1000";
  EXPECT_FALSE(AllUsersUnitEnabled(root, own, runtime));
  // A dangling link counts: only the link is looked at.
  auto link_in = [](const std::string& folder) {
    fs::create_directories(folder + "/default.target.wants");
    fs::create_symlink("/nowhere",
                       folder + "/default.target.wants/quellora.service");
  };
  link_in(runtime + "/systemd/user");
  EXPECT_TRUE(AllUsersUnitEnabled(root, own, runtime));
  EXPECT_FALSE(AllUsersUnitEnabled(root, own, "relative"));
  EXPECT_FALSE(AllUsersUnitEnabled(root, own, ""));
  link_in(root + "/run/systemd/user");
  EXPECT_TRUE(AllUsersUnitEnabled(root, own, ""));
}

TEST_F(SystemdTest, UserManagerAndBoot) {
  std::string runtime = dir_ + "/run/user/1000";
  EXPECT_FALSE(UserManagerRuns(runtime));
  WriteAll(runtime + "/systemd/private", "");
  EXPECT_TRUE(UserManagerRuns(runtime));
  EXPECT_FALSE(UserManagerRuns(""));
  EXPECT_FALSE(SystemdBooted(dir_));
  fs::create_directories(dir_ + "/run/systemd/system");
  EXPECT_TRUE(SystemdBooted(dir_));
}

TEST_F(SystemdTest, StartAllUsersUnit) {
  ASSERT_TRUE(StartAllUsersUnit(ctx_, *runner_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl --user daemon-reload",
                          "systemctl --user start quellora.service"));
  runner_->calls.clear();
  runner_->failures["systemctl --user daemon-reload"] = "no bus";
  Status started = StartAllUsersUnit(ctx_, *runner_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "no bus");
  EXPECT_EQ(runner_->calls.size(), 1u);
}

TEST_F(SystemdTest, ServiceFolderOwnedByAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder away";
  frame::System sys;
  sys.goos = "linux";
  sys.untrusted_writers = fsutil::UntrustedWriters;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string good = dir_ + "/good/qo";
  WriteAll(good, "");
  EXPECT_TRUE(CheckServiceFolder(sys, good));

  std::string folder = dir_ + "/theirs";
  std::string program = folder + "/qo";
  WriteAll(program, "");
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  Status checked = CheckServiceFolder(sys, program);
  ASSERT_FALSE(checked);
  const std::string& text = checked.error().Text();
  EXPECT_THAT(text, StartsWith("the machine daemon would run " + program +
                               ", which these accounts can change: "));
  EXPECT_THAT(text, HasSubstr(" (" + folder + ")"));
  EXPECT_THAT(
      text, ::testing::EndsWith(": install qo where only root can change it"));
}

// systemd's own checker accepts the units as written, with a program path
// that needs quoting and a doubled percent sign.
TEST_F(SystemdTest, SystemdAnalyzeAcceptsTheUnits) {
  ASSERT_EQ(std::system("command -v systemd-analyze >/dev/null 2>&1"), 0)
      << "systemd-analyze is missing: scripts/setup installs systemd";
  std::string program = dir_ + "/my apps/50%/qo";
  WriteAll(program, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  for (bool machine : {false, true}) {
    Spec spec = machine ? MachineSpec() : UserSpec();
    spec.exe = program;
    std::unique_ptr<Manager> m = Make(spec);
    ASSERT_TRUE(m->Enable(ctx_));
    std::string log = dir_ + "/verify.log";
    std::string command =
        "systemd-analyze verify '" + m->UnitPath() + "' >'" + log + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadAll(log);
    EXPECT_EQ(m->InstalledProgram(), program);
  }
}

}  // namespace
}  // namespace qo::service
