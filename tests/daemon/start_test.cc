// Starting and restarting the daemon from a command, against a stand-in
// daemon: the log lines a failed start reports, the restart-held marker,
// and which version pairs lead to a restart.
#include "daemon/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/file.h"
#include "base/io.h"
#include "daemon/locks.h"
#include "frame/system.h"
#include "support/fake_daemon.h"

namespace qo::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class StartTest : public ::testing::Test {
 protected:
  StartTest() {
    paths_.state_dir = dir_.path();
    paths_.socket_dir = dir_.path();
    paths_.api_socket = dir_.path() + "/api.sock";
    paths_.log_file = dir_.path() + "/daemon.log";
    sys_.out = out_;
    sys_.err = err_;
    sys_.getenv = [](std::string_view) { return std::string(); };
    sys_.home = [this]() -> Result<std::string> { return dir_.path(); };
    sys_.root = dir_.path() + "/root";
    sys_.executable = []() -> Result<std::string> {
      return Fail(Error::New("no program in this test"));
    };
    sys_.version = "v1.3.0";
    inv_.sys = &sys_;
  }

  void WriteLog(const std::string& text) {
    std::ofstream(paths_.log_file, std::ios::app) << text;
  }

  TempDir dir_;
  scope::Paths paths_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
};

TEST_F(StartTest, LinesSinceTheMark) {
  WriteLog("before\n");
  int64_t mark = 7;
  WriteLog("one\ntwo\nthree\n");
  EXPECT_THAT(LinesSince(paths_.log_file, mark, 2), ElementsAre("two", "three"));
  // A log replaced by a shorter one is read from its start.
  std::ofstream(paths_.log_file, std::ios::trunc) << "new\n";
  EXPECT_THAT(LinesSince(paths_.log_file, mark, 15), ElementsAre("new"));
  EXPECT_THAT(LinesSince(dir_.path() + "/none.log", 0, 15), IsEmpty());
}

TEST_F(StartTest, AFailedStartShowsWhatTheDaemonWrote) {
  WriteLog("old\n");
  for (int i = 0; i < 20; ++i) WriteLog("line " + std::to_string(i) + "\n");
  Error cause = Error::From(kErrLocked);
  Error failure = StartFailure(cause, paths_.log_file, 4);
  EXPECT_TRUE(Is(failure, kErrLocked));
  std::string want = std::string(kErrLocked.text()) + "\nThe daemon wrote to " +
                     paths_.log_file + ":\n";
  for (int i = 5; i < 20; ++i) {
    want += "line " + std::to_string(i) + (i < 19 ? "\n" : "");
  }
  EXPECT_EQ(failure.Text(), want);

  Error silent = StartFailure(cause, paths_.log_file, 1 << 20);
  // The mark lies past the end: the file was replaced, so all of it counts.
  EXPECT_THAT(silent.Text(), HasSubstr("line 19"));
  Error nothing = StartFailure(cause, dir_.path() + "/none.log", 0);
  EXPECT_EQ(nothing.Text(), std::string(kErrLocked.text()) +
                                "\nThe daemon wrote nothing to " + dir_.path() +
                                "/none.log");
}

TEST_F(StartTest, TheRestartHeldMarker) {
  EXPECT_FALSE(RestartHeld(paths_, "v1.2.0", "v1.3.0"));
  HoldRestart(inv_, paths_, "v1.2.0");
  std::string marker = paths_.state_dir + "/restart-held";
  EXPECT_EQ(*ReadFile(marker), "v1.2.0 v1.3.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(RestartHeld(paths_, "v1.2.0", "v1.3.0"));
  EXPECT_FALSE(RestartHeld(paths_, "v1.2.0", "v1.4.0"));
  EXPECT_FALSE(RestartHeld(paths_, "v1.3.0", "v1.2.0"));
  EXPECT_EQ(err_->str(), "");

  // A marker that cannot be written only warns.
  scope::Paths gone = paths_;
  gone.state_dir = dir_.path() + "/missing/folder";
  HoldRestart(inv_, gone, "v1.2.0");
  EXPECT_THAT(err_->str(),
              HasSubstr("warning: qo could not record the versions it does "
                        "not restart again: "));
}

TEST_F(StartTest, OnlyAnOlderReleaseIsRestarted) {
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  daemon.Start();
  Client client = NewClient(paths_);
  struct Case {
    std::string daemon;
    std::string client;
  };
  // Newer daemons, equal versions and development builds on either side
  // stay; nothing is stopped.
  for (const Case& c : std::vector<Case>{{"v1.4.0", "v1.3.0"},
                                         {"v1.3.0", "v1.3.0"},
                                         {"v1.2.0", "dev"},
                                         {"0.0.0-dev+abc", "v1.3.0"}}) {
    SCOPED_TRACE(c.daemon + " / " + c.client);
    sys_.version = c.client;
    v1::StatusResponse status;
    status.set_version(c.daemon);
    auto result = RestartOlderDaemon(inv_, paths_, client, status);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_FALSE(result->warned);
    EXPECT_EQ(result->status.version(), c.daemon);
  }
  EXPECT_EQ(daemon.stops.load(), 0);
  EXPECT_EQ(err_->str(), "");

  // A held pair is left running without a stop, and the backend then only
  // prints the plain version warning.
  sys_.version = "v1.3.0";
  HoldRestart(inv_, paths_, "v1.2.0");
  v1::StatusResponse old;
  old.set_version("v1.2.0");
  auto held = RestartOlderDaemon(inv_, paths_, client, old);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->warned);
  EXPECT_EQ(daemon.stops.load(), 0);
  WarnVersion(inv_, held->status);
  EXPECT_EQ(err_->str(),
            "warning: the daemon runs version v1.2.0 and this client is "
            "v1.3.0: run qo daemon restart\n");
}

TEST_F(StartTest, AnOlderDaemonThatAnswersFreshIsNotRestartedTwice) {
  // The backend saw v1.2.0, but another command restarted the daemon
  // meanwhile: the status asked under the lock is the one used.
  sys_.executable = []() -> Result<std::string> { return std::string("/bin/sh"); };
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  daemon.set_version("v1.3.0");
  daemon.Start();
  Client client = NewClient(paths_);
  v1::StatusResponse seen;
  seen.set_version("v1.2.0");
  auto result = RestartOlderDaemon(inv_, paths_, client, seen);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status.version(), "v1.3.0");
  EXPECT_EQ(daemon.stops.load(), 0);
}

TEST_F(StartTest, AStartUnderTheLockUsesADaemonThatAnswers) {
  FakeDaemon daemon(paths_.state_dir, paths_.api_socket);
  daemon.Start();
  Client client = NewClient(paths_);
  auto result = StartUnderRestartLock(inv_, paths_, client);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->started);
  EXPECT_EQ(result->status.version(), "v9.9.9");
}

TEST_F(StartTest, AStartThatCannotSpawnSaysWhy) {
  Client client = NewClient(paths_);
  auto result = StartUnderRestartLock(inv_, paths_, client);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "finding the qo binary: no program in this test");
}

// A state folder refused as shared gets nothing made in it: the refusal
// comes first.
TEST_F(StartTest, AStartInASharedFolderRefusesItBeforeMakingALock) {
  std::string shared = dir_.path() + "/shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  paths_.state_dir = shared;
  Client client = NewClient(paths_);
  auto result = StartUnderRestartLock(inv_, paths_, client);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr(shared + " is a shared folder"));
  EXPECT_TRUE(std::filesystem::is_empty(shared));
}

// While a --standalone command holds the identity, a start says so at once
// instead of spawning a daemon that can only wait for the state lock.
TEST_F(StartTest, AStandaloneCommandHoldingTheStateIsNamed) {
  Result<Lock> held = LockStandalone(paths_.state_dir);
  ASSERT_TRUE(held) << held.error().Text();
  Client client = NewClient(paths_);
  auto result = StartUnderRestartLock(inv_, paths_, client);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), kErrStandaloneHolds)) << result.error().Text();
  EXPECT_EQ(result.error().Text(),
            "a standalone qo command holds this identity's state: run this "
            "command again once it has ended");
  held->Release();
  EXPECT_FALSE(StandaloneHolds(paths_.state_dir));
}

TEST_F(StartTest, AllUsersLabels) {
  EXPECT_EQ(AllUsersLabel("linux"), "the systemd user unit for all users");
  EXPECT_EQ(AllUsersLabel("darwin"), "the LaunchAgent for all users");
  EXPECT_EQ(AllUsersLabel("windows"), "the logon task for all users");
}

}  // namespace
}  // namespace qo::daemon
