// qo ssh-agent keys and probe against the daemon's agent, with OpenSSH's
// tools beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SshAgentTest : public ::testing::Test {
 protected:
  QoResult Qo(std::vector<std::string> args) {
    return RunQo(args, {{"HOME", home_.path()}, {"TZ", "UTC"}});
  }
  void TearDown() override { (void)Qo({"daemon", "stop"}); }
  std::string Socket() const {
    return home_.path() + "/.local/state/qo/run/ssh-agent.sock";
  }

  TempDir home_;
};

TEST_F(SshAgentTest, KeysAndProbeFollowTheDaemon) {
  // Stopped: probe says no without a word; keys names the socket.
  QoResult probe = Qo({"ssh-agent", "probe"});
  EXPECT_EQ(probe.code, 1);
  EXPECT_EQ(probe.out, "");
  EXPECT_EQ(probe.err, "");
  QoResult keys = Qo({"ssh-agent", "keys"});
  EXPECT_EQ(keys.code, 1);
  EXPECT_THAT(keys.err, StartsWith("qo: the qo agent does not answer on " +
                                   Socket() +
                                   " (is the daemon running? qo daemon start): "));

  ASSERT_EQ(Qo({"daemon", "start"}).code, 0);
  probe = Qo({"ssh-agent", "probe"});
  EXPECT_EQ(probe.code, 0) << probe.err;
  EXPECT_EQ(probe.out + probe.err, "");
  keys = Qo({"ssh-agent", "keys"});
  EXPECT_EQ(keys.code, 0) << keys.err;
  EXPECT_EQ(keys.out, "The agent serves no keys.\n");
  QoResult json = Qo({"ssh-agent", "keys", "--output", "json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::array());

  QoResult status = Qo({"ssh-agent", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "config     on (frontends.ssh_agent)\n"
            "socket     " + Socket() + "\n"
            "answers    yes\n"
            "upstream   none (ssh sees qo's keys only)\n"
            "ssh config " + home_.path() + "/.ssh/config: Include no (run qo "
            "ssh-agent setup)\n"
            "fragment   " + home_.path() + "/.config/qo/ssh_config.d/"
            "agent.conf: missing (run qo ssh-agent setup)\n");
  auto doc = nlohmann::ordered_json::parse(
      Qo({"ssh-agent", "status", "--output", "json"}).out);
  EXPECT_TRUE(doc["certificates"].is_null());
  EXPECT_EQ(doc["on"], true);
  EXPECT_EQ(doc["answers"], true);
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_FALSE(doc.contains("upstream"));

  QoResult listed = RunArgv(AsQoUser({"/usr/bin/ssh-add", "-l"}),
                            {{"HOME", home_.path()}, {"SSH_AUTH_SOCK", Socket()}});
  EXPECT_EQ(listed.out, "The agent has no identities.\n");

  // Stopped again: status still answers, the agent does not.
  ASSERT_EQ(Qo({"daemon", "stop"}).code, 0);
  status = Qo({"ssh-agent", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("\nanswers    no (dial unix " + Socket()));
  doc = nlohmann::ordered_json::parse(Qo({"ssh-agent", "status", "--output", "json"}).out);
  EXPECT_TRUE(doc["certificates"].is_null());
  EXPECT_EQ(doc["answers"], false);
}

TEST_F(SshAgentTest, SetupWiresSshToTheAgent) {
  const std::string config = home_.path() + "/.config/qo/config.jsonc";
  const std::string dir = home_.path() + "/.config/qo/ssh_config.d";
  const std::string upstream = home_.path() + "/usual-agent.sock";
  ASSERT_EQ(Qo({"daemon", "start"}).code, 0);
  auto setup = [&](std::vector<std::string> extra, std::string sock) {
    std::vector<std::string> args = {"ssh-agent", "setup"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQo(args, {{"HOME", home_.path()}, {"TZ", "UTC"},
                        {"SSH_AUTH_SOCK", sock}});
  };
  QoResult first = setup({}, upstream);
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "set ssh_agent.upstream = " + upstream + " in " + config +
                           "\n"
                           "wrote " + dir + "/agent.conf\n"
                           "created " + home_.path() +
                           "/.ssh/config with an Include line\n"
                           "the daemon reloaded its config\n");
  EXPECT_EQ(first.err, "");
  // ssh now names the qo agent while the daemon serves it (ssh reads the
  // account's home from the password file, so the file is named).
  const std::string user_config = home_.path() + "/.ssh/config";
  QoResult g = RunArgv(AsQoUser({"/usr/bin/ssh", "-G", "-F", user_config, "x"}),
                       {{"HOME", home_.path()}});
  EXPECT_THAT(g.out, HasSubstr("\nidentityagent " + Socket() + "\n")) << g.err;

  QoResult again = setup({}, upstream);
  EXPECT_EQ(again.out, "the daemon reloaded its config\n");

  // SSH_AUTH_SOCK naming the qo agent records nothing.
  QoResult self = setup({}, Socket());
  EXPECT_EQ(self.code, 0);
  EXPECT_EQ(self.err, "warning: SSH_AUTH_SOCK is the qo agent itself: "
                      "ssh_agent.upstream stays " + upstream + "\n");

  ASSERT_EQ(Qo({"daemon", "stop"}).code, 0);
  QoResult stopped = setup({}, upstream);
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.err, "warning: the daemon is not running: run qo daemon start\n");
  EXPECT_EQ(stopped.out, "Nothing to change.\n");
  g = RunArgv(AsQoUser({"/usr/bin/ssh", "-G", "-F", user_config, "x"}),
              {{"HOME", home_.path()}});
  EXPECT_THAT(g.out, Not(HasSubstr("identityagent " + Socket())));

  QoResult removed = setup({"--remove"}, upstream);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("removed " + dir + "\n"));
  QoResult nothing = setup({"--remove", "--output", "json"}, upstream);
  EXPECT_EQ(nlohmann::json::parse(nothing.out),
            nlohmann::json::parse(R"({"changes": []})"));
  EXPECT_EQ(setup({"--remove"}, upstream).out, "Nothing to change.\n");

  QoResult sk = setup({"--sk-provider"}, upstream);
  EXPECT_EQ(sk.code, 1);
  EXPECT_EQ(sk.err, "qo: qo ssh-agent setup --sk-provider: not implemented\n");
}

TEST_F(SshAgentTest, ReloadTurnsTheAgentOffAndOnAgain) {
  const std::string log = home_.path() + "/.local/state/qo/daemon.log";
  ASSERT_EQ(Qo({"daemon", "start"}).code, 0);
  ASSERT_EQ(access(Socket().c_str(), F_OK), 0);
  ASSERT_EQ(Qo({"config", "set", "frontends.ssh_agent", "false"}).code, 0);
  QoResult reload = Qo({"daemon", "reload"});
  ASSERT_EQ(reload.code, 0) << reload.err;
  EXPECT_EQ(reload.err, "");
  EXPECT_NE(access(Socket().c_str(), F_OK), 0);
  EXPECT_THAT(ReadFile(log), HasSubstr("ssh-agent off"));
  auto agent_of = [&] {
    auto doc = nlohmann::json::parse(Qo({"status", "--output", "json"}).out);
    for (const auto& f : doc["front_ends"]) {
      if (f["name"] == "ssh_agent") return f;
    }
    return nlohmann::json();
  };
  nlohmann::json off = agent_of();
  EXPECT_EQ(off.value("on", false), false) << off;
  EXPECT_EQ(off.value("serving", false), false) << off;

  ASSERT_EQ(Qo({"config", "set", "frontends.ssh_agent", "true"}).code, 0);
  ASSERT_EQ(Qo({"daemon", "reload"}).code, 0);
  nlohmann::json on = agent_of();
  EXPECT_EQ(on.value("serving", false), true) << on;
  QoResult listed = RunArgv(AsQoUser({"/usr/bin/ssh-add", "-l"}),
                            {{"HOME", home_.path()}, {"SSH_AUTH_SOCK", Socket()}});
  EXPECT_EQ(listed.out, "The agent has no identities.\n");
}

TEST_F(SshAgentTest, TheAgentsOwnSocketIsNeverItsUpstream) {
  const std::string log = home_.path() + "/.local/state/qo/daemon.log";
  const std::string run = home_.path() + "/.local/state/qo/run";
  // The same socket spelled through "/./", and through a variable the
  // daemon expands.
  auto ignored = [&] {
    const std::string line = "ignoring ssh_agent.upstream: it is the qo agent's own socket";
    std::string text = ReadFile(log);
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  size_t seen = 0;
  for (const std::string& upstream : {run + "/./ssh-agent.sock", std::string("$QO_AGENT_SOCK")}) {
    SCOPED_TRACE(upstream);
    ASSERT_EQ(Qo({"config", "set", "ssh_agent.upstream", upstream}).code, 0);
    QoResult start = RunQo({"daemon", "start"}, {{"HOME", home_.path()}, {"TZ", "UTC"},
                                                 {"QO_AGENT_SOCK", Socket()}});
    ASSERT_EQ(start.code, 0) << start.err;
    EXPECT_EQ(ignored(), ++seen);
    QoResult status = Qo({"ssh-agent", "status"});
    EXPECT_THAT(status.out, HasSubstr("\nupstream   none (ssh sees qo's keys only)\n"));
    QoResult listed = RunArgv(AsQoUser({"/usr/bin/ssh-add", "-l"}),
                              {{"HOME", home_.path()}, {"SSH_AUTH_SOCK", Socket()}});
    EXPECT_EQ(listed.out, "The agent has no identities.\n");
    ASSERT_EQ(Qo({"daemon", "stop"}).code, 0);
  }
}

}  // namespace
}  // namespace qo::testing
