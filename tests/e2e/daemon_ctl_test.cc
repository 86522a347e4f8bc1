// qo daemon start, stop, restart, status, reload and logs as a user runs
// them, with the daemon as a real process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class DaemonCtl : public ::testing::Test {
 protected:
  QoResult Qo(std::vector<std::string> args) {
    return RunQo(args, {{"HOME", home_.path()}});
  }
  std::string State(const std::string& name) {
    return home_.Join(".local/state/qo/" + name);
  }
  void TearDown() override { (void)Qo({"daemon", "stop"}); }

  TempDir home_;
};

TEST_F(DaemonCtl, WithoutADaemon) {
  QoResult status = Qo({"daemon", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("The daemon is not running.\n  starts   "));
  EXPECT_EQ(status.err, "");

  QoResult json = Qo({"daemon", "status", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(doc.size(), 3u) << json.out;
  EXPECT_EQ(doc.begin().key(), "running");
  EXPECT_EQ(doc["running"], false);
  EXPECT_TRUE(doc.contains("start_by"));
  EXPECT_TRUE(doc.contains("start_on"));

  QoResult stop = Qo({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "The daemon is not running.\n");

  QoResult reload = Qo({"daemon", "reload"});
  EXPECT_EQ(reload.code, 1);
  EXPECT_THAT(reload.err, StartsWith("qo: the qo daemon is not running"));

  QoResult logs = Qo({"daemon", "logs"});
  EXPECT_EQ(logs.code, 0);
  EXPECT_EQ(logs.out, "");
  EXPECT_EQ(logs.err, "No log yet: " + State("daemon.log") + " does not exist.\n");
  QoResult follow = Qo({"daemon", "logs", "--follow"});
  EXPECT_EQ(follow.code, 1);
  EXPECT_THAT(follow.err, StartsWith("qo: opening the log: open " +
                                     State("daemon.log") + ": "));
  for (std::string bad : {"-1", "x", "1.5", "", "++1", " 1"}) {
    QoResult lines = Qo({"daemon", "logs", "--lines", bad});
    EXPECT_EQ(lines.code, 1) << bad;
    EXPECT_EQ(lines.err, "qo: --lines \"" + bad + "\": want a number, 0 for all\n");
  }
  // Nothing of this started a daemon.
  EXPECT_EQ(Qo({"daemon", "stop"}).out, "The daemon is not running.\n");
}

// OpenSSL is opened on first use: a command that needs no cryptography,
// such as a client of the running daemon, never loads it.
TEST_F(DaemonCtl, ClientCommandsDoNotLoadOpenSSL) {
  QoResult start = Qo({"daemon", "start"});
  ASSERT_EQ(start.code, 0) << start.err;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"},
        std::vector<std::string>{"daemon", "status"}}) {
    QoResult r = RunQo(args, {{"HOME", home_.path()}, {"LD_DEBUG", "files"}});
    EXPECT_EQ(r.code, 0) << r.err;
    // The loader's report is there at all ...
    EXPECT_THAT(r.err, HasSubstr("file=libc.so.6")) << args[0];
    // ... and names neither library.
    EXPECT_THAT(r.err, Not(HasSubstr("libcrypto"))) << args[0];
    EXPECT_THAT(r.err, Not(HasSubstr("libssl"))) << args[0];
  }
}

TEST_F(DaemonCtl, StartStatusLogsRestartStop) {
  QoResult start = Qo({"daemon", "start"});
  ASSERT_EQ(start.code, 0) << start.err;
  EXPECT_THAT(start.out, MatchesRegex("The daemon started \\(pid [0-9]+\\)\\.\n"));
  std::string pid = std::regex_replace(start.out, std::regex("[^0-9]"), "");

  QoResult again = Qo({"daemon", "start"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "The daemon is already running (pid " + pid + ").\n");

  QoResult status = Qo({"daemon", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, StartsWith("The daemon is running.\n  version  "));
  EXPECT_THAT(status.out, HasSubstr("\n  pid      " + pid + "\n  identity user\n"));
  EXPECT_THAT(status.out, HasSubstr("\nFront ends:\n  ssh_agent "));
  EXPECT_THAT(status.out, HasSubstr("\n  starts   "));

  QoResult json = Qo({"daemon", "status", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("running", "version", "pid",
                                           "identity", "started", "config",
                                           "front_ends", "start_by",
                                           "start_on"));
  EXPECT_TRUE(doc["start_by"].is_string());
  EXPECT_EQ(doc["pid"].get<int64_t>(), std::stoll(pid));
  EXPECT_TRUE(doc["front_ends"].is_array());

  QoResult reload = Qo({"daemon", "reload"});
  EXPECT_EQ(reload.code, 0) << reload.err;
  EXPECT_THAT(reload.out, StartsWith("The daemon applied "));
  EXPECT_THAT(reload.out, HasSubstr("\nFront ends:\n"));

  QoResult all = Qo({"daemon", "logs", "--lines", "0"});
  EXPECT_EQ(all.code, 0);
  QoResult two = Qo({"daemon", "logs", "-n", "+2"});
  EXPECT_EQ(two.code, 0);
  EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 2) << two.out;
  // The lines are printed terminal-safe: the tabs read as blanks.
  EXPECT_THAT(two.out, HasSubstr(" INFO "));
  EXPECT_THAT(two.out, ::testing::Not(HasSubstr("\t")));
  EXPECT_TRUE(all.out.ends_with(two.out));
  EXPECT_GT(std::count(all.out.begin(), all.out.end(), '\n'), 2) << all.out;

  QoResult restart = Qo({"daemon", "restart"});
  ASSERT_EQ(restart.code, 0) << restart.err;
  EXPECT_THAT(restart.out,
              MatchesRegex("The daemon restarted \\(pid [0-9]+\\)\\.\n"));
  std::string new_pid =
      std::regex_replace(restart.out, std::regex("[^0-9]"), "");
  EXPECT_NE(new_pid, pid);

  QoResult locked = RunArgv({"/usr/bin/flock", "-n", State("daemon.lock"),
                             "true"},
                            {{"HOME", home_.path()}});
  EXPECT_NE(locked.code, 0);
  QoResult stop = Qo({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "The daemon stopped (pid " + new_pid + ").\n");
  QoResult free = RunArgv({"/usr/bin/flock", "-n", State("daemon.lock"),
                           "true"},
                          {{"HOME", home_.path()}});
  EXPECT_EQ(free.code, 0);
  EXPECT_EQ(Qo({"daemon", "stop"}).out, "The daemon is not running.\n");

  // A restart with no daemon is a start.
  QoResult cold = Qo({"daemon", "restart"});
  EXPECT_EQ(cold.code, 0) << cold.err;
  EXPECT_THAT(cold.out, MatchesRegex("The daemon restarted \\(pid [0-9]+\\)\\.\n"));
}

// The daemon asks the upstream agent for its keys when it reports: a dead
// one shows in qo status and as a doctor warning, a live ssh-agent does not.
TEST_F(DaemonCtl, TheUpstreamAgentIsProbed) {
  const std::string gone = home_.Join("gone.sock");
  ASSERT_EQ(Qo({"config", "set", "ssh_agent.upstream", gone}).code, 0);
  ASSERT_EQ(Qo({"daemon", "start"}).code, 0);

  QoResult doctor = Qo({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("warn  upstream      " + gone +
                                    " does not answer: dial unix " + gone +
                                    ": no such file or directory\n"));
  QoResult status = Qo({"status"});
  EXPECT_THAT(status.out,
              HasSubstr("upstream: " + gone + " (does not answer: dial unix " +
                        gone + ": no such file or directory)"));

  const std::string live = home_.Join("agent.sock");
  QoResult agent = RunArgv(AsQoUser({"/usr/bin/ssh-agent", "-a", live}), {});
  ASSERT_EQ(agent.code, 0) << agent.err;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(agent.out, pid, std::regex("SSH_AGENT_PID=([0-9]+)")))
      << agent.out;
  ASSERT_EQ(Qo({"config", "set", "ssh_agent.upstream", live}).code, 0);
  ASSERT_EQ(Qo({"daemon", "reload"}).code, 0);
  doctor = Qo({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("ok    upstream      " + live + "\n"));
  status = Qo({"status"});
  EXPECT_THAT(status.out, HasSubstr("upstream: " + live + "\n"));
  EXPECT_THAT(status.out, ::testing::Not(HasSubstr("does not answer")));
  RunArgv(AsQoUser({"/bin/kill", pid[1].str()}), {});
}

}  // namespace
}  // namespace qo::testing
