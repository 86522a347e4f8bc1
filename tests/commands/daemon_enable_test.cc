// daemon enable and daemon disable on Linux, against a hand-made seam, a
// recording command runner and a stand-in for the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "commands/runs.h"
#include "daemon/service/autostart.h"
#include "frame/invocation.h"

namespace qo::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Runner : public platform::Runner {
 public:
  Status Run(const Context&, std::string_view name,
             const std::vector<std::string>& args) override {
    std::string line(name);
    for (const std::string& arg : args) line += " " + arg;
    calls.push_back(line);
    if (auto it = fail.find(line); it != fail.end()) {
      return Fail(Error::New(line + ": " + it->second));
    }
    return Ok();
  }
  std::vector<std::string> calls;
  // Command lines that fail, with the cause.
  std::map<std::string, std::string> fail;
};

// The daemon as enable and disable see it.
struct Daemon {
  std::optional<int> pid;
  bool stop_fails = false;
  int next_pid = 42;
  std::vector<std::string> calls;
};

class Link : public service::DaemonLink {
 public:
  explicit Link(std::shared_ptr<Daemon> d) : d_(std::move(d)) {}
  Result<std::optional<int>> Running(const Context&) override {
    d_->calls.push_back("status");
    return d_->pid;
  }
  Status Stop(const Context&, Duration wait) override {
    d_->calls.push_back(
        "stop " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    if (d_->stop_fails) return Fail(Error::New("it hangs"));
    d_->pid.reset();
    return Ok();
  }
  Status PrepareDirs() override {
    d_->calls.push_back("prepare");
    return Ok();
  }
  Result<int> WaitRunning(const Context&, int64_t mark) override {
    d_->calls.push_back("wait " + std::to_string(mark));
    d_->pid = d_->next_pid;
    return *d_->pid;
  }
  Result<int> StartDaemon(const Context&) override {
    d_->calls.push_back("start");
    d_->pid = d_->next_pid;
    return *d_->pid;
  }

 private:
  std::shared_ptr<Daemon> d_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DaemonEnableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (fs::temp_directory_path() / "qo-daemon-enable-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::umask(022);
    vars_ = {{"HOME", dir_ + "/home"},
             {"XDG_CONFIG_HOME", dir_ + "/cfg"},
             {"XDG_STATE_HOME", dir_ + "/state"},
             {"XDG_RUNTIME_DIR", dir_ + "/run"}};
    exe_ = dir_ + "/bin/qo";
    fs::create_directories(dir_ + "/bin");
    std::ofstream(exe_) << "";
    // The user's systemd manager listens.
    fs::create_directories(dir_ + "/run/systemd");
    std::ofstream(dir_ + "/run/systemd/private") << "";
    unit_ = dir_ + "/cfg/systemd/user/quellora.service";
    state_ = dir_ + "/state/qo";

    sys_.out = out_;
    sys_.err = err_;
    sys_.goos = "linux";
    sys_.getenv = [this](std::string_view name) -> std::string {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? "" : it->second;
    };
    sys_.home = [this]() -> Result<std::string> { return vars_.at("HOME"); };
    sys_.root = dir_ + "/root";
    sys_.uid = 1000;
    sys_.executable = [this]() -> Result<std::string> { return exe_; };
    sys_.runner = runner_;
    sys_.all_users_task = [this] { return all_users_; };
    sys_.untrusted_writers = fsutil::UntrustedWriters;
    inv_.sys = &sys_;

    service::SetDaemonLinkMaker(
        [d = daemon_](frame::Invocation&, const scope::Paths&)
            -> Result<std::unique_ptr<service::DaemonLink>> {
          return std::make_unique<Link>(d);
        });
  }
  void TearDown() override {
    service::SetDaemonLinkMaker(nullptr);
    fs::remove_all(dir_);
  }

  using RunFunc = Status (*)(frame::Invocation&, std::span<const std::string>);
  Status Run(RunFunc run) {
    out_->clear();
    err_->clear();
    runner_->calls.clear();
    daemon_->calls.clear();
    return run(inv_, {});
  }
  void EnableAllUsersUnit() {
    fs::create_directories(dir_ +
                           "/root/etc/systemd/user/default.target.wants");
    fs::create_symlink(
        "../quellora.service",
        dir_ + "/root/etc/systemd/user/default.target.wants/quellora.service");
  }

  std::string dir_, exe_, unit_, state_;
  bool all_users_ = false;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
  std::shared_ptr<Daemon> daemon_ = std::make_shared<Daemon>();
  frame::System sys_;
  frame::Invocation inv_;
};

TEST_F(DaemonEnableTest, EnableInstallsTheUserUnitAndWaits) {
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(out_->str(), "Installed " + unit_ +
                             ".\nThe daemon starts at login, and runs now "
                             "(pid 42).\n");
  EXPECT_EQ(err_->str(), "");
  EXPECT_EQ(
      ReadAll(unit_),
      "[Unit]\nDescription=Quellora daemon\n\n[Service]\nExecStart=" + exe_ +
          " daemon run\nRestart=on-failure\n\n[Install]\n"
          "WantedBy=default.target\n");
  EXPECT_EQ(ModeOf(unit_), 0644);
  EXPECT_EQ(ModeOf(state_), 0700);
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl --user daemon-reload",
                          "systemctl --user enable --now quellora.service"));
  EXPECT_THAT(daemon_->calls, ElementsAre("status", "prepare", "wait 0"));
}

TEST_F(DaemonEnableTest, EnableStopsADaemonSoThatSystemdRunsIt) {
  daemon_->pid = 7;
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(err_->str(),
            "Stopped the daemon that qo started (pid 7), so that the service "
            "manager runs it.\n");
  EXPECT_THAT(daemon_->calls,
              ElementsAre("status", "stop 10", "prepare", "wait 0"));

  // Enabled already: systemd starts it again.
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(err_->str(),
            "Stopped the daemon (pid 42), so that the service manager starts "
            "it again.\n");
}

TEST_F(DaemonEnableTest, EnableWithADaemonThatWillNotStopInstallsNothing) {
  daemon_->pid = 7;
  daemon_->stop_fails = true;
  Status enabled = Run(RunDaemonEnable);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Text(), "it hangs");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_THAT(runner_->calls, IsEmpty());
}

// A manager that refuses the unit: everything is left as it was, and the
// manager's own error is the command's.
TEST_F(DaemonEnableTest, AFailedEnableLeavesThingsAsTheyWere) {
  const std::string reload = "systemctl --user daemon-reload";
  const std::string cause = "exit status 1: Failed to connect to bus";
  struct Case {
    std::string name;
    bool manager;                    // the user manager's socket exists
    std::optional<std::string> old;  // the unit before
    std::vector<std::string> daemon_calls;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no user manager: the daemon is never stopped",
       false,
       std::nullopt,
       {"status", "prepare"},
       "The daemon is not enabled: the unit was removed again.\n"},
      {"the manager fails: the daemon is started again",
       true,
       std::nullopt,
       {"status", "stop 10", "prepare", "start"},
       "Stopped the daemon that qo started (pid 7), so that the service "
       "manager runs it.\nThe daemon is not enabled: the unit was removed "
       "again.\nStarted the daemon again (pid 42).\n"},
      {"an earlier unit comes back",
       false,
       "[Unit]\nDescription=an older one\n",
       {"status", "prepare"},
       "The daemon is not enabled: the unit stays as it was.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/cfg");
    if (!c.manager) fs::remove(dir_ + "/run/systemd/private");
    if (c.old) {
      fs::create_directories(fs::path(unit_).parent_path());
      std::ofstream(unit_) << *c.old;
    }
    daemon_->pid = 7;
    runner_->fail = {{reload, cause}};
    Status enabled = Run(RunDaemonEnable);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().Text(), reload + ": " + cause);
    if (c.old) {
      EXPECT_EQ(ReadAll(unit_), *c.old);
    } else {
      EXPECT_FALSE(fs::exists(unit_));
    }
    EXPECT_TRUE(daemon_->pid.has_value());
    EXPECT_THAT(daemon_->calls, ::testing::ElementsAreArray(c.daemon_calls));
    EXPECT_EQ(err_->str(), c.err);
    EXPECT_EQ(out_->str(), "");
    std::ofstream(dir_ + "/run/systemd/private") << "";
  }
}

TEST_F(DaemonEnableTest, DisableWhenNothingIsInstalled) {
  ASSERT_TRUE(Run(RunDaemonDisable));
  EXPECT_EQ(out_->str(),
            "The daemon is not enabled: " + unit_ + " does not exist.\n");
  EXPECT_THAT(runner_->calls, IsEmpty());
  EXPECT_THAT(daemon_->calls, IsEmpty());
}

TEST_F(DaemonEnableTest, DisableRemovesTheUnit) {
  ASSERT_TRUE(Run(RunDaemonEnable));
  ASSERT_TRUE(Run(RunDaemonDisable));
  EXPECT_EQ(err_->str(), "Stopped the daemon (pid 42).\n");
  EXPECT_EQ(out_->str(),
            "Removed " + unit_ + ". The daemon no longer starts at login.\n");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_THAT(runner_->calls,
              ElementsAre("systemctl --user disable --now quellora.service",
                          "systemctl --user daemon-reload"));
}

TEST_F(DaemonEnableTest, DisableWarnsWhenTheDaemonDoesNotStop) {
  ASSERT_TRUE(Run(RunDaemonEnable));
  daemon_->stop_fails = true;
  ASSERT_TRUE(Run(RunDaemonDisable));
  EXPECT_EQ(err_->str(),
            "warning: the daemon (pid 42) did not stop (it hangs), so the "
            "service manager ends it\n"
            "A daemon still runs. Run qo daemon stop to stop it.\n");
  EXPECT_FALSE(fs::exists(unit_));
}

TEST_F(DaemonEnableTest, MachineIdentityNeedsRoot) {
  inv_.machine = true;
  Status enabled = Run(RunDaemonEnable);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Text(),
            "the machine identity needs root: run sudo qo daemon enable "
            "--machine");
  Status disabled = Run(RunDaemonDisable);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(),
            "the machine identity needs root: run sudo qo daemon disable "
            "--machine");
}

TEST_F(DaemonEnableTest, MachineDaemonProgramOthersCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder away";
  inv_.machine = true;
  sys_.admin = true;
  sys_.uid = 0;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chown((dir_ + "/bin").c_str(), 65534, 65534), 0);
  Status enabled = Run(RunDaemonEnable);
  ASSERT_FALSE(enabled);
  EXPECT_THAT(enabled.error().Text(),
              ::testing::StartsWith("the machine daemon would run " + exe_ +
                                    ", which these accounts can change: "));
  EXPECT_THAT(
      enabled.error().Text(),
      ::testing::EndsWith(" (" + dir_ +
                          "/bin): install qo where only root can change it"));
  EXPECT_FALSE(fs::exists(dir_ + "/root/etc"));
  EXPECT_THAT(runner_->calls, IsEmpty());
}

TEST_F(DaemonEnableTest, AllUsersUnitTurnedOffAndOnWithTheMarker) {
  all_users_ = true;
  EnableAllUsersUnit();
  std::string marker = state_ + "/autostart-off";

  auto source = service::StartSource(inv_, *inv_.Paths());
  EXPECT_EQ(
      source.first,
      "the systemd user unit for all users, once a qo command starts it");
  EXPECT_TRUE(source.second);

  // An own unit written before the package came is replaced.
  fs::create_directories(fs::path(unit_).parent_path());
  std::ofstream(unit_) << "[Service]\nExecStart=/old/qo daemon run\n";
  daemon_->pid = 9;
  ASSERT_TRUE(Run(RunDaemonDisable));
  EXPECT_EQ(out_->str(), "The daemon no longer starts when you log in.\n");
  EXPECT_EQ(err_->str(), "Stopped the daemon (pid 9).\n");
  EXPECT_EQ(ReadAll(marker), "");
  EXPECT_EQ(ModeOf(marker), 0600);
  EXPECT_FALSE(fs::exists(unit_));
  source = service::StartSource(inv_, *inv_.Paths());
  EXPECT_EQ(source.first, "the systemd user unit for all users");
  EXPECT_FALSE(source.second);
  EXPECT_EQ(service::LogonTaskRuns(*inv_.Paths()).second,
            "qo daemon disable turned it off for this user");

  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(out_->str(),
            "The daemon starts when you log in, by the systemd user unit for "
            "all users.\nThe daemon runs now (pid 42).\n");
  EXPECT_EQ(err_->str(), "");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_THAT(daemon_->calls, ElementsAre("status", "start"));
  EXPECT_TRUE(service::LogonTaskRuns(*inv_.Paths()).first);
}

TEST_F(DaemonEnableTest, AllUsersEnableRemovesTheOwnUnitOnce) {
  ASSERT_TRUE(Run(RunDaemonEnable));  // the own unit
  all_users_ = true;
  EnableAllUsersUnit();
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(err_->str(), "Removed " + unit_ +
                             ": the systemd user unit for all users replaces "
                             "it.\n");
  EXPECT_FALSE(fs::exists(unit_));
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(err_->str(), "");
  EXPECT_EQ(out_->str(),
            "The daemon starts when you log in, by the systemd user unit for "
            "all users.\nThe daemon runs now (pid 42).\n");
}

TEST_F(DaemonEnableTest, AllUsersUnitDisabledForEveryoneWarns) {
  all_users_ = true;
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_EQ(err_->str(),
            "warning: the systemd user unit is disabled for all users, so the "
            "daemon does not start when you log in: run sudo systemctl "
            "--global enable quellora.service\n");
  EXPECT_EQ(out_->str(), "The daemon runs now (pid 42).\n");
  auto source = service::StartSource(inv_, *inv_.Paths());
  EXPECT_EQ(source.first, "the systemd user unit");
  EXPECT_FALSE(source.second);
}

TEST_F(DaemonEnableTest, StartSourceOfTheOwnUnit) {
  auto source = service::StartSource(inv_, *inv_.Paths());
  EXPECT_EQ(source, std::make_pair(unit_, false));
  ASSERT_TRUE(Run(RunDaemonEnable));
  source = service::StartSource(inv_, *inv_.Paths());
  EXPECT_EQ(source, std::make_pair(unit_, true));
}

}  // namespace
}  // namespace qo::commands

namespace qo::commands {
namespace {

// The user's entry on the other hosts' seams, through the same recording
// runner: launchd on macOS, the logon task on Windows.
TEST_F(DaemonEnableTest, EnableAndDisableOnMacOSAndWindows) {
  sys_.uid = 501;
  sys_.goos = "darwin";
  std::string plist = dir_ + "/home/Library/LaunchAgents/com.quellora.daemon.plist";
  runner_->fail["launchctl bootout gui/501/com.quellora.daemon"] = "not loaded";
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl print gui/501",
                          "launchctl bootout gui/501/com.quellora.daemon",
                          "launchctl bootstrap gui/501 " + plist));
  EXPECT_TRUE(fs::exists(plist));
  runner_->fail.clear();
  ASSERT_TRUE(Run(RunDaemonDisable));
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl bootout gui/501/com.quellora.daemon"));
  EXPECT_FALSE(fs::exists(plist));

  sys_.goos = "windows";
  sys_.sid = "S-1-5-21-1-2-3-1001";
  vars_["LOCALAPPDATA"] = dir_ + "/local";
  exe_ = dir_ + "/bin/qo.exe";
  std::ofstream(exe_) << "";
  bool desktop = true;
  sys_.desktop_session = [&desktop] { return desktop; };
  // Without qo-daemon.exe beside the program nothing is run.
  Status missing = Run(RunDaemonEnable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "qo-daemon.exe is missing next to qo.exe: the logon task and the "
            "service run it: stat " + dir_ + "/bin/qo-daemon.exe: no such file "
            "or directory");
  EXPECT_THAT(runner_->calls, IsEmpty());

  std::ofstream(dir_ + "/bin/qo-daemon.exe") << "";
  std::string task = "Quellora-S-1-5-21-1-2-3-1001";
  // The Windows paths join with backslashes and lose the leading "/": from
  // "/" the relative path names the file in the temporary folder.
  std::string cwd = fs::current_path();
  fs::current_path("/");
  std::string xml = dir_.substr(1) + "/local\\Quellora\\qo\\daemon-task.xml";
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_THAT(runner_->calls,
              ElementsAre("schtasks /Create /TN " + task + " /XML " + xml + " /F",
                          "schtasks /Run /TN " + task));
  ASSERT_TRUE(Run(RunDaemonDisable));
  EXPECT_THAT(runner_->calls, ElementsAre("schtasks /End /TN " + task,
                                          "schtasks /Delete /TN " + task + " /F"));
  EXPECT_FALSE(fs::exists(xml));

  desktop = false;
  ASSERT_TRUE(Run(RunDaemonEnable));
  EXPECT_THAT(out_->str(),
              ::testing::HasSubstr("The daemon starts when you sign in to Windows.\n"));
  EXPECT_THAT(runner_->calls,
              ElementsAre("schtasks /Create /TN " + task + " /XML " + xml + " /F"));
  EXPECT_TRUE(fs::exists(dir_ + "/local\\Quellora\\qo\\daemon-task.xml"));
  fs::current_path(cwd);
}

}  // namespace
}  // namespace qo::commands
