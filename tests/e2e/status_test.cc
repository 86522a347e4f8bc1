// qo status and qo doctor as a user runs them: with no daemon, with a
// running daemon, and with the identity's files in odd states.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class StatusTest : public ::testing::Test {
 protected:
  QoResult Qo(std::vector<std::string> args) {
    return RunQo(args, {{"HOME", home_.path()}});
  }
  QoResult Sh(const std::string& script) {
    return RunArgv({"/bin/sh", "-c", script}, {{"HOME", home_.path()}});
  }
  void TearDown() override { (void)Qo({"daemon", "stop"}); }

  TempDir home_;
};

TEST_F(StatusTest, NoDaemonIsAStateAndStartsNothing) {
  QoResult text = Qo({"status"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, StartsWith("identity   user\nconfig     " +
                                   home_.path() +
                                   "/.config/qo/config.jsonc (parses)\n"
                                   "daemon     not running (qo daemon start)\n"));
  EXPECT_THAT(text.out, HasSubstr("\nFront ends:\n  ssh_agent  on, not serving\n"
                                  "             upstream: none (ssh sees qo's "
                                  "keys only)\n  mcp        off\n  browser    off\n"));
  EXPECT_THAT(text.out, HasSubstr("\nssh        " + home_.path() +
                                  "/.ssh/config: Include absent (qo ssh-agent "
                                  "setup)\n"));
  EXPECT_THAT(text.out, HasSubstr("\nstate key  "));
  EXPECT_THAT(text.out, HasSubstr("\nenv        prod: server "));
  EXPECT_TRUE(text.out.ends_with(
      "accounts   unknown: the daemon is not running\n"))
      << text.out;

  QoResult json = Qo({"status", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["identity"], "user");
  EXPECT_EQ(doc["daemon"]["running"], false);
  EXPECT_FALSE(doc["daemon"].contains("error"));
  EXPECT_EQ(doc["front_ends"].size(), 3u);
  for (const char* key : {"accounts", "tickets", "aws_sessions", "azure_sessions"}) {
    EXPECT_TRUE(doc[key].is_null()) << key;
  }
  EXPECT_EQ(doc["config"]["ok"], true);
  EXPECT_EQ(Qo({"daemon", "stop"}).out, "The daemon is not running.\n");

  QoResult doctor = Qo({"doctor"});
  EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, StartsWith("ok    config        "));
  EXPECT_THAT(doctor.out,
              HasSubstr("\nok    socket dir    " + home_.path() +
                        "/.local/state/qo/run (the daemon creates it)\n"));
  EXPECT_THAT(doctor.out,
              HasSubstr("\nwarn  daemon        not running (qo daemon start)\n"));
  EXPECT_THAT(doctor.out,
              HasSubstr("\nwarn  ssh_agent     on, but the daemon is not running\n"));
}

TEST_F(StatusTest, ASocketFolderOfAnotherModeFailsTheDoctor) {
  ASSERT_EQ(Sh("mkdir -p \"$HOME/.local/state/qo/run\" && chmod 0755 "
               "\"$HOME/.local/state/qo/run\"").code,
            0);
  QoResult doctor = Qo({"doctor"});
  EXPECT_EQ(doctor.code, 1);
  EXPECT_THAT(doctor.out, HasSubstr("\nfail  socket dir    " + home_.path() +
                                    "/.local/state/qo/run has mode -rwxr-xr-x, "
                                    "want 0700 (the daemon sets it at start)\n"));
  EXPECT_EQ(doctor.err, "qo: doctor found a failure\n");

  QoResult json = Qo({"doctor", "--output", "json"});
  EXPECT_EQ(json.code, 1);
  auto doc = nlohmann::ordered_json::parse(json.out);
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["checks"][1]["name"], "socket dir");
  EXPECT_EQ(doc["checks"][1]["result"], "fail");
  EXPECT_EQ(json.err, "qo: doctor found a failure\n");
}

TEST_F(StatusTest, BadSettingsAndAnUnknownEnvironment) {
  ASSERT_EQ(Sh("mkdir -p \"$HOME/.config/qo\" && printf '{nope' > "
               "\"$HOME/.config/qo/config.jsonc\"").code,
            0);
  QoResult text = Qo({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("/.config/qo/config.jsonc (does not parse: "));
  EXPECT_THAT(text.out, HasSubstr("\nFront ends:\nssh "));
  auto doc = nlohmann::ordered_json::parse(Qo({"status", "--output", "json"}).out);
  EXPECT_TRUE(doc["front_ends"].is_null());
  EXPECT_EQ(doc["config"]["ok"], false);

  QoResult doctor = Qo({"doctor"});
  EXPECT_EQ(doctor.code, 1);
  EXPECT_THAT(doctor.out, StartsWith("fail  config        "));

  ASSERT_EQ(Sh("rm \"$HOME/.config/qo/config.jsonc\"").code, 0);
  QoResult env = Qo({"status", "--env", "nowhere"});
  EXPECT_EQ(env.code, 0) << env.err;
  EXPECT_THAT(env.out, HasSubstr("\nenv        unknown environment \"nowhere\""));
  EXPECT_THAT(env.out, Not(HasSubstr("\nupdate ")));
}

TEST_F(StatusTest, WithARunningDaemon) {
  ASSERT_EQ(Qo({"daemon", "start"}).code, 0);
  QoResult text = Qo({"status"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("\ndaemon     running, pid "));
  // The daemon serves the agent socket beside its API socket.
  std::string agent = home_.path() + "/.local/state/qo/run/ssh-agent.sock";
  EXPECT_THAT(text.out,
              HasSubstr("\nFront ends:\n  ssh_agent  on, serving  " + agent + "\n"));
  QoResult listed = RunArgv(AsQoUser({"/usr/bin/ssh-add", "-l"}),
                            {{"HOME", home_.path()}, {"SSH_AUTH_SOCK", agent}});
  EXPECT_EQ(listed.code, 1) << listed.err;
  EXPECT_EQ(listed.out, "The agent has no identities.\n");
  if (::geteuid() == 0) {
    // Another account (root here) is closed unanswered.
    QoResult root = RunArgv({"/usr/bin/ssh-add", "-l"},
                            {{"HOME", home_.path()}, {"SSH_AUTH_SOCK", agent}});
    // No answer at all, not an empty listing.
    EXPECT_NE(root.code, 0);
    EXPECT_THAT(root.out + root.err, Not(HasSubstr("The agent has no identities")));
  }
  // The engine answers every listing, AWS and Azure sessions too: no
  // account is linked, and nothing is unknown.
  EXPECT_THAT(text.out, Not(HasSubstr("accounts   unknown")));
  EXPECT_THAT(text.out, HasSubstr("\naccounts   none in prod (qo auth login)\n"));

  auto doc = nlohmann::ordered_json::parse(Qo({"status", "--output", "json"}).out);
  EXPECT_EQ(doc["daemon"]["running"], true);
  EXPECT_TRUE(doc["daemon"]["pid"].is_number());
  EXPECT_TRUE(doc["front_ends"].is_array());
  EXPECT_FALSE(doc.contains("daemon_state_error")) << doc.dump();
  EXPECT_TRUE(doc["accounts"].empty()) << doc.dump();

  QoResult doctor = Qo({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("\nok    daemon        running, pid "));
  EXPECT_THAT(doctor.out, HasSubstr("\nok    socket dir    "));
  EXPECT_THAT(doctor.out, HasSubstr("\nok    ssh_agent     serving " + agent + "\n"));
  EXPECT_EQ(doctor.code, 0) << doctor.out << doctor.err;
}

}  // namespace
}  // namespace qo::testing
