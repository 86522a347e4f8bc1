// The macOS pkg's install and uninstall, and qo uninstall, on a macOS seam
// in a temporary root with a recording runner and host.
#include "install/macos.h"

#include <sys/stat.h>
#include <unistd.h>

#include "install/support/pkg_fixture.h"
#include "install/uninstall.h"

namespace qo::install {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class MacPkgTest : public PkgFixture {
 protected:
  void SetUp() override {
    PkgFixture::SetUp();
    sys_.goos = "darwin";
    vars_.erase("QO_STATE_DIR");
    exe_ = root_ + "/Library/Quellora/bin/qo";
    WriteAll(exe_, "#!/bin/sh\n");
    home_ = root_ + "/Users/alice";
    fs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), 501, 20), 0);
    fs::create_directories(root_ + "/Users/Shared");
    ASSERT_EQ(::chown((root_ + "/Users/Shared").c_str(), 502, 20), 0);
    fs::create_directories(root_ + "/Users/.cache");
    ASSERT_EQ(::chown((root_ + "/Users/.cache").c_str(), 503, 20), 0);
    fs::create_directories(root_ + "/Users/root-owned");
    WriteAll(root_ + "/Users/a-file", "");
    gids_[501] = 20;
    machine_plist_ =
        root_ + "/Library/LaunchDaemons/com.quellora.daemon.machine.plist";
    agent_ = root_ + "/Library/LaunchAgents/com.quellora.daemon.user.plist";
  }
  Status Install() {
    Result<PkgRun> run = NewPkgRun(inv_);
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return Fail(run.error());
    run->OpenLog();
    return MacInstall(*run, inv_.ctx);
  }
  std::string home_, machine_plist_, agent_;
};

TEST_F(MacPkgTest, UsersAreTheOwnersOfTheHomeFolders) {
  Result<PkgRun> run = NewPkgRun(inv_);
  ASSERT_TRUE(run);
  std::vector<PkgUser> users = run->Users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].home, home_);
  EXPECT_EQ(users[0].uid, 501);
}

TEST_F(MacPkgTest, InstallSetsUpTheMachineAndEveryUser) {
  Status installed = Install();
  ASSERT_TRUE(installed) << installed.error().Text();
  char target[256] = {};
  ASSERT_GT(::readlink((root_ + "/usr/local/bin/qo").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "/Library/Quellora/bin/qo");
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl bootout system/com.quellora.daemon.machine",
                          "launchctl bootstrap system " + machine_plist_,
                          "launchctl bootout gui/501/com.quellora.daemon.user",
                          "launchctl bootstrap gui/501 " + agent_));
  EXPECT_THAT(user_calls_,
              ElementsAre("501:20 [PATH=/usr/sbin:/usr/bin:/sbin:/bin] launchctl "
                          "bootout gui/501/com.quellora.daemon",
                          "501:20 [PATH=/usr/sbin:/usr/bin:/sbin:/bin] rm -f -- " +
                              home_ + "/Library/LaunchAgents/com.quellora.daemon.plist"));
  struct stat st;
  ASSERT_EQ(::stat(agent_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_THAT(ReadAll(agent_), HasSubstr("<string>--logon-task</string>"));
  EXPECT_TRUE(Logged("INFO", "installed"));
  EXPECT_TRUE(Logged("INFO", "linked qo into PATH"));
  // The same lines went to standard error.
  EXPECT_EQ(err_->str(), log_->str());

  // A link from an earlier install is replaced; a file is left.
  runner_->calls.clear();
  ASSERT_TRUE(Install());
  EXPECT_TRUE(Logged("INFO", "linked qo into PATH"));
  fs::remove(root_ + "/usr/local/bin/qo");
  WriteAll(root_ + "/usr/local/bin/qo", "mine");
  log_->clear();
  ASSERT_TRUE(Install());
  EXPECT_TRUE(Logged("WARN", "qo is not on PATH at /usr/local/bin/qo"));
  EXPECT_EQ(ReadAll(root_ + "/usr/local/bin/qo"), "mine");
}

TEST_F(MacPkgTest, UsersAndTheMachineFailingApart) {
  // A user who is not logged in gets the agent at the next login.
  runner_->failures["launchctl bootstrap gui/501 " + agent_] = "Bootstrap failed: 5";
  ASSERT_TRUE(Install());
  const LogLine* later = Find("the LaunchAgent for all users starts at this user's next login");
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->fields["uid"], 501);
  runner_->failures.clear();

  // A silent machine daemon: the users still get their agent.
  wait_error_ = "the daemon did not answer within 10s";
  runner_->calls.clear();
  log_->clear();
  Status silent = Install();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "the daemon did not answer within 10s");
  EXPECT_TRUE(Logged("ERROR", "installed for the users, but the machine daemon failed"));
  EXPECT_EQ(runner_->calls.back(), "launchctl bootstrap gui/501 " + agent_);

  // And the agents' folder cannot be made: both, the machine first.
  fs::remove_all(root_ + "/Library/LaunchAgents");
  WriteAll(root_ + "/Library/LaunchAgents", "a file");
  Status both = Install();
  ASSERT_FALSE(both);
  std::string folder = root_ + "/Library/LaunchAgents";
  EXPECT_EQ(both.error().Text(), "the daemon did not answer within 10s\ncreating " +
                                     folder + ": mkdir " + folder +
                                     ": not a directory");
}

TEST_F(MacPkgTest, UninstallRefusals) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"linux", [&] { sys_.goos = "linux"; },
       "qo uninstall removes the macOS pkg only. Remove qo here the way you "
       "installed it"},
      {"cask, even as root",
       [&] { fs::create_directories(root_ + "/opt/homebrew/Caskroom/quellora"); },
       "/opt/homebrew/Caskroom/quellora exists: Homebrew installed qo, so qo "
       "changed nothing.\nRun brew uninstall --cask quellora. With --zap, brew "
       "also deletes ~/.qo"},
      {"not root", [&] { sys_.admin = false; },
       "qo uninstall needs root: run sudo qo uninstall"},
      {"no program", [&] { fs::remove(exe_); },
       "the Quellora pkg did not install this qo: /Library/Quellora/bin/qo is "
       "missing, so qo changed nothing"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys_.goos = "darwin";
    sys_.admin = true;
    fs::remove_all(root_ + "/opt");
    WriteAll(exe_, "#!/bin/sh\n");
    c.setup();
    Status refused = RunUninstall(inv_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.want);
    EXPECT_THAT(runner_->calls, IsEmpty());
    EXPECT_EQ(out_->str(), "");
    EXPECT_EQ(log_->str(), "");
  }
}

TEST_F(MacPkgTest, UninstallRemovesWhatTheInstallMade) {
  ASSERT_TRUE(Install());
  fs::create_directories(root_ + "/Library/Other");
  log_->clear();
  err_->clear();
  runner_->calls.clear();
  ASSERT_TRUE(RunUninstall(inv_));
  EXPECT_EQ(out_->str(),
            "Removed qo from this Mac:\n"
            "  the machine daemon's launchd job\n"
            "  the launchd job for all users\n"
            "  /Library/Quellora/bin/qo\n"
            "  the link /usr/local/bin/qo\n"
            "  the pkg receipt com.quellora.pkg.cli\n"
            "Each user's qo data stays in ~/.qo. The machine's stays in "
            "/Library/Application Support/Quellora/qo.\n");
  EXPECT_FALSE(fs::exists(root_ + "/Library/Quellora"));
  EXPECT_TRUE(fs::exists(root_ + "/Library"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/usr/local/bin/qo")));
  EXPECT_EQ(err_->str(), "");  // the steps went to the log only
  EXPECT_TRUE(Logged("INFO", "uninstalled"));
  EXPECT_THAT(runner_->calls,
              ElementsAre("launchctl bootout system/com.quellora.daemon.machine",
                          "launchctl bootout gui/501/com.quellora.daemon.user",
                          "pkgutil --forget com.quellora.pkg.cli"));
}

TEST_F(MacPkgTest, AReceiptThatStaysIsNamed) {
  ASSERT_TRUE(Install());
  WriteAll(root_ + "/Library/Quellora/foreign", "");
  runner_->failures["pkgutil --forget com.quellora.pkg.cli"] =
      "No receipt for 'com.quellora.pkg.cli' found at '/'.";
  Status result = RunUninstall(inv_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "qo could not remove the pkg receipt com.quellora.pkg.cli. "
            "/Library/Logs/Quellora/pkg.log says why");
  EXPECT_THAT(out_->str(), HasSubstr("  /Library/Quellora/bin/qo\n"));
  EXPECT_THAT(out_->str(), ::testing::Not(HasSubstr("receipt")));
  // A foreign file keeps its folder.
  EXPECT_TRUE(fs::exists(root_ + "/Library/Quellora/foreign"));
  EXPECT_FALSE(fs::exists(root_ + "/Library/Quellora/bin"));
}

}  // namespace
}  // namespace qo::install
