// The command backend starting the real daemon: several commands at once
// start exactly one, and an older daemon is restarted into this build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "daemon/backend.h"
#include "daemon/client.h"
#include "daemon/server.h"
#include "daemon/support/fake_daemon.h"
#include "frame/invocation.h"
#include "frame/system.h"

namespace qo::daemon {
namespace {

using ::testing::MatchesRegex;

// The qo that the commands start: the build's, or, when the tests run as
// root, a copy that the unprivileged account this test then becomes can run
// (root would need its own home in HOME).
std::string& Program() {
  static std::string program = QO_BINARY;
  return program;
}

void BecomeUnprivileged() {
  if (::geteuid() != 0) return;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "qo-e2e-bin-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  ::chmod(pattern.c_str(), 0755);
  Program() = pattern + "/qo";
  // The launcher's core program goes beside it under its own name.
  for (const std::string& suffix : {std::string(), std::string("-core")}) {
    std::string from = std::string(QO_BINARY) + suffix;
    if (!suffix.empty() && !std::filesystem::exists(from)) continue;
    std::string to = Program() + suffix;
    std::error_code linked;
    std::filesystem::create_hard_link(from, to, linked);
    if (linked) std::filesystem::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
  }
  // The copy is removed when the test program ends.
  static struct Remove {
    std::string dir;
    ~Remove() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } remove{pattern};
  // The folder becomes the account's, so that it can remove it at the end.
  ASSERT_EQ(::chown(pattern.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_EQ(::setresgid(65534, 65534, 65534), 0);
  ASSERT_EQ(::setresuid(65534, 65534, 65534), 0);
}

// One command's seam: the real one, with its own output and this build's
// qo as the program that starts the daemon.
struct Command {
  Command() {
    sys = frame::RealSystem();
    sys.out = out;
    sys.err = err;
    sys.executable = []() -> Result<std::string> { return Program(); };
    inv.sys = &sys;
  }
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  frame::System sys;
  frame::Invocation inv;
};

class BackendStart : public ::testing::Test {
 protected:
  void SetUp() override {
    BecomeUnprivileged();
    home_ = std::make_unique<TempDir>();
    ::setenv("HOME", home_->path().c_str(), 1);
    for (const char* name : {"QO_STATE_DIR", "QO_MACHINE", "XDG_CONFIG_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                             "QO_SERVICE_ACCOUNT"}) {
      ::unsetenv(name);
    }
    Command probe;
    auto paths = probe.inv.Paths();
    ASSERT_TRUE(paths) << paths.error().Text();
    paths_ = *paths;
  }
  void TearDown() override {
    Client client = NewClient(paths_);
    (void)client.Stop(Context(), std::chrono::seconds(10));
  }

  std::unique_ptr<TempDir> home_;
  scope::Paths paths_;
};

TEST_F(BackendStart, FourCommandsAtOnceStartOneDaemon) {
  std::vector<std::unique_ptr<Command>> commands;
  for (int i = 0; i < 4; ++i) commands.push_back(std::make_unique<Command>());
  std::vector<std::thread> threads;
  std::vector<int64_t> pids(4, -1);
  std::vector<std::string> failures(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto client = Local(commands[i]->inv);
      if (!client) {
        failures[i] = client.error().Text();
        return;
      }
      auto status = (*client)->Status(Context());
      if (status) pids[i] = status->pid();
    });
  }
  for (std::thread& t : threads) t.join();
  int started = 0;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_EQ(pids[i], pids[0]) << i;
    std::string err = commands[i]->err->str();
    if (!err.empty()) {
      ++started;
      EXPECT_EQ(err, "Started the daemon (pid " + std::to_string(pids[0]) +
                         ").\n");
    }
  }
  EXPECT_EQ(started, 1);
  EXPECT_GT(pids[0], 0);
}

TEST_F(BackendStart, AnOlderDaemonIsRestartedIntoThisBuild) {
  ASSERT_TRUE(PrepareDirs(paths_));
  FakeDaemon old(paths_.state_dir, paths_.api_socket);
  old.set_version("v1.2.0");
  old.Start();

  Command command;
  command.sys.version = "v1.3.0";
  auto client = Local(command.inv);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(old.stops.load(), 1);
  // The new daemon is this development build, which is no release: it is
  // not older, so there is no hold, only the plain version warning.
  EXPECT_THAT(command.err->str(),
              MatchesRegex("Restarted the daemon to run version .+ instead "
                           "of v1\\.2\\.0 \\(pid [0-9]+\\)\\.\nwarning: the "
                           "daemon runs version .+ and this client is "
                           "v1\\.3\\.0: run qo daemon restart\n"));
  auto status = (*client)->Status(Context());
  ASSERT_TRUE(status);
  EXPECT_NE(status->pid(), ::getpid());
}

}  // namespace
}  // namespace qo::daemon
