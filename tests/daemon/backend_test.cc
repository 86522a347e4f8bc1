// The command's backend: the daemon road against a stand-in daemon, and the
// in-process road under the identity's state lock.
#include "daemon/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/io.h"
#include "daemon/locks.h"
#include "daemon/server.h"
#include "frame/system.h"
#include "support/fake_daemon.h"

namespace qo::daemon {
namespace {

using ::testing::HasSubstr;

// Checks which client Local gives an invocation and what that client holds. The fixture builds a
// System whose state folder, home and output belong to the test, so a scene is made by what stands
// in the state folder: a FakeDaemon on its socket, nothing, or a held daemon.lock. Local leaves
// its client in inv_.client, where a second call finds it again. ReleaseState then drops a
// standalone client together with the lock, but leaves a daemon client in place.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    sys_.out = out_;
    sys_.err = err_;
    // Names other than QO_STATE_DIR read as empty, so settings in the shell that runs the tests do
    // not come in through this hook.
    sys_.getenv = [this](std::string_view name) {
      return name == "QO_STATE_DIR" ? state_.path() : std::string();
    };
    sys_.home = [this]() -> Result<std::string> { return home_.path(); };
    // With no program to run, Local cannot start a real daemon from a test;
    // AFailedStartKeepsNothing relies on this very error.
    sys_.executable = []() -> Result<std::string> {
      return Fail(Error::New("no program in this test"));
    };
    sys_.version = "v9.9.9";
    inv_.sys = &sys_;
  }

  scope::Paths Paths() { return *inv_.Paths(); }

  TempDir home_;
  TempDir state_;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  // Holds a pointer to sys_, so it is declared after it and destroyed before it.
  frame::Invocation inv_;
};

TEST_F(BackendTest, TheDaemonRoadAsksOnceAndKeepsTheClient) {
  scope::Paths paths = Paths();
  ASSERT_TRUE(PrepareDirs(paths));
  FakeDaemon daemon(paths.state_dir, paths.api_socket);
  daemon.Start();
  auto first = Local(inv_);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Local(inv_);
  ASSERT_TRUE(second);
  // Compares pointers: the second call must hand out the same client object, not an equal one.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(err_->str(), "");  // same version: no warning, nothing started
  EXPECT_TRUE(inv_.cancel_ticket);
  EXPECT_TRUE(inv_.forget_ticket);
  // Releasing a daemon client changes nothing.
  ReleaseState(inv_);
  EXPECT_EQ(inv_.client.get(), *first);
}

TEST_F(BackendTest, AnotherVersionWarns) {
  scope::Paths paths = Paths();
  ASSERT_TRUE(PrepareDirs(paths));
  FakeDaemon daemon(paths.state_dir, paths.api_socket);
  daemon.set_version("v10.0.0");
  daemon.Start();
  ASSERT_TRUE(Local(inv_));
  EXPECT_EQ(err_->str(),
            "warning: the daemon runs version v10.0.0 and this client is "
            "v9.9.9: run qo daemon restart\n");
  // A version mismatch is only reported; the running daemon is not asked to stop.
  EXPECT_EQ(daemon.stops.load(), 0);
}

TEST_F(BackendTest, AFailedStartKeepsNothing) {
  auto client = Local(inv_);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(),
            "finding the qo binary: no program in this test");
  EXPECT_EQ(inv_.client, nullptr);
}

TEST_F(BackendTest, StandaloneServesTheEngineInProcess) {
  inv_.standalone = true;
  auto client = Local(inv_);
  ASSERT_TRUE(client) << client.error().Text();
  // The engine's procedures answer (this build's engine: unimplemented),
  // and Status says that no daemon serves.
  v1::ListTicketsRequest request;
  auto tickets = (*client)->API().Call<v1::ListTicketsResponse>(
      inv_.ctx, "ListTickets", request);
  ASSERT_FALSE(tickets);
  EXPECT_EQ(CodeOf(tickets.error()), Code::kUnimplemented);
  auto status = (*client)->Status(inv_.ctx);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(), HasSubstr(kErrStandalone.text()));

  // The state is held until the backend is released, once.
  auto held = LockFile(Paths().state_dir + "/daemon.lock");
  // Shows that the standalone client took daemon.lock, and that a second LockFile fails even
  // within the same process.
  EXPECT_FALSE(held);
  ReleaseState(inv_);
  EXPECT_EQ(inv_.client, nullptr);
  ReleaseState(inv_);
  inv_.Close();
  auto free = LockFile(Paths().state_dir + "/daemon.lock");
  EXPECT_TRUE(free) << free.error().Text();
}

TEST_F(BackendTest, StandaloneWhileTheStateIsHeld) {
  scope::Paths paths = Paths();
  // Plays the other holder; the variable lives to the end of the test, so both calls below meet a
  // held state.
  auto lock = LockFile(paths.state_dir + "/daemon.lock");
  ASSERT_TRUE(lock);
  inv_.standalone = true;
  auto person = Local(inv_);
  ASSERT_FALSE(person);
  EXPECT_TRUE(Is(person.error(), kErrStateHeld));
  EXPECT_EQ(person.error().Text(), kErrStateHeld.text());

  // With a service account the error still matches kErrStateHeld, but its text also names the
  // state folder and the ways out.
  inv_.service_account_qor = "qor:sa:ops";
  auto service = Local(inv_);
  ASSERT_FALSE(service);
  EXPECT_TRUE(Is(service.error(), kErrStateHeld));
  EXPECT_EQ(service.error().Text(),
            "another qo command or the daemon holds the state in " +
                paths.state_dir +
                ": run the commands of QO_SERVICE_ACCOUNT one after another, "
                "or give each its own QO_STATE_DIR");
}

}  // namespace
}  // namespace qo::daemon
