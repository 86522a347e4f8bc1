// The report texts that daemon status, qo status and qo doctor share.
#include "commands/daemon_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/status.h"
#include "daemon/localsock.h"
#include "daemon/start.h"

namespace qo::commands {
namespace {

TEST(DaemonReportTest, FrontEndLines) {
  struct Case {
    FrontEndRow row;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.name = "mcp"}, "mcp        off"},
      {{.name = "mcp", .on = true}, "mcp        on, not serving"},
      {{.name = "mcp", .on = true, .serving_unknown = true},
       "mcp        on in the config"},
      {{.name = "browser", .on = true, .serving = true, .socket = "/s"},
       "browser    on, serving  /s"},
      {{.name = "ssh_agent", .on = true, .error = "no"},
       "ssh_agent  on, not serving  (no)\n             upstream: none (ssh "
       "sees qo's keys only)"},
      {{.name = "ssh_agent",
        .on = true,
        .serving = true,
        .socket = "/a",
        .upstream = "/u",
        .upstream_error = "gone"},
       "ssh_agent  on, serving  /a\n             upstream: /u (does not "
       "answer: gone)"},
      {{.name = "ssh_agent"}, "ssh_agent  off"},
      // Text from the daemon is cleaned.
      {{.name = "mcp", .on = true, .error = "a\x1b[2Jb"},
       "mcp        on, not serving  (ab)"},
  };
  for (const Case& c : cases) EXPECT_EQ(FrontEndLine(c.row), c.want);
}

TEST(DaemonReportTest, StartLines) {
  scope::Paths user;
  scope::Paths machine;
  machine.machine = true;
  EXPECT_EQ(StartLine("linux", user, "", false),
            "only when a qo command needs it: this OS has no service manager "
            "for qo");
  EXPECT_EQ(StartLine("linux", user, "/u.service", true),
            "at login, by /u.service");
  EXPECT_EQ(StartLine("windows", user, "t", true), "at sign-in, by t");
  EXPECT_EQ(StartLine("linux", machine, "m", true), "at boot, by m");
  EXPECT_EQ(StartLine("linux", user,
                      "the systemd user unit for all users, once a qo "
                      "command starts it",
                      false),
            "not at login: you turned it off (qo daemon enable)");
  EXPECT_EQ(StartLine("linux", user, "/u.service", false),
            "not at login (qo daemon enable)");
  user.state_dir = "/nonexistent-qo-state";
  EXPECT_EQ(StartLine("linux", user, "the systemd user unit", false),
            "not at login: the systemd user unit is disabled for all users "
            "(sudo systemctl --global enable quellora.service)");
}

TEST(DaemonReportTest, DaemonLinesAndServiceStates) {
  DaemonSummary d{.client_version = "v2"};
  EXPECT_EQ(DaemonLine(d), "not running (qo daemon start)");
  EXPECT_EQ(DaemonAbsence(d), "the daemon is not running");
  d.error = "timed out";
  EXPECT_EQ(DaemonLine(d), "does not answer: timed out");
  EXPECT_EQ(DaemonAbsence(d), "qo cannot reach the daemon");
  d.access_denied = true;
  EXPECT_EQ(DaemonLine(d), "access denied: timed out");
  d = {.running = true, .version = "v1", .client_version = "v2", .pid = 7};
  EXPECT_EQ(DaemonLine(d),
            "running, pid 7, version v1 (this client is v2: qo daemon restart)");
  d.version = "v2";
  EXPECT_EQ(DaemonLine(d), "running, pid 7, version v2");

  scope::Paths paths;
  paths.state_dir = "/nonexistent-qo-state";
  EXPECT_EQ(ServiceState({.enabled = true}, paths), "enabled");
  EXPECT_EQ(ServiceState({.service_unit = "the logon task for all users"}, paths),
            "off for you (qo daemon enable)");
  EXPECT_EQ(ServiceState({.service_unit = "the systemd user unit"}, paths),
            "disabled for all users (sudo systemctl --global enable "
            "quellora.service)");
  EXPECT_EQ(ServiceState({.service_unit = "/x.service"}, paths),
            "not enabled (qo daemon enable)");
}

TEST(DaemonReportTest, AccountRowsInJson) {
  AccountRow row{.env = "prod", .name = "a", .sign_in_key = "software key"};
  Json j = AccountJSON(row);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"env", "name", "email", "server",
                                            "user_id", "session_ended",
                                            "default", "sign_in_key"}));
  EXPECT_EQ(SignInKeyWords(row), "software key");
  row.sign_in_key_fallback = "no TPM";
  EXPECT_EQ(SignInKeyWords(row), "software key (no TPM)");
  row.service_account = ServiceAccountPart{"", "bad key"};
  EXPECT_EQ(ServiceAccountSignIn(row), "can't sign in: bad key");
  // An empty key store is printed as "", not left out.
  Json empty = AccountJSON(AccountRow{.env = "prod", .name = "b"});
  ASSERT_TRUE(empty.contains("sign_in_key"));
  EXPECT_EQ(empty["sign_in_key"], "");
}

}  // namespace
}  // namespace qo::commands

namespace qo::commands {
namespace {

TEST(DaemonReportTest, ARefusalOfTheMachineIdentityBecomesAdvice) {
  frame::System sys;
  frame::Invocation inv;
  inv.sys = &sys;
  Error refused = Wrap(Error::From(localsock::kErrRefused), "dial unix /run/qo/qo.sock");
  // A user's refusal, and any other error, stay as they are.
  EXPECT_EQ(ExplainRefusal(inv, refused).Text(), refused.Text());
  inv.machine = true;
  Error other = Error::New("timed out");
  EXPECT_EQ(ExplainRefusal(inv, other).Text(), "timed out");
  Error advice = ExplainRefusal(inv, refused);
  EXPECT_EQ(advice.Text(), "the machine identity needs root: run sudo qo --machine");
  EXPECT_TRUE(Is(advice, localsock::kErrRefused));
  sys.admin = true;
  EXPECT_EQ(ExplainRefusal(inv, refused).Text(), refused.Text());
  sys.goos = "windows";
  sys.admin = false;
  EXPECT_EQ(ExplainRefusal(inv, refused).Text(),
            "the machine identity needs an administrator: run qo --machine "
            "from an elevated prompt");
}

// The launcher prints a running daemon's status with the shared printing;
// its version warning must stay the daemon client's word for word.
TEST(DaemonReportTest, TheSharedVersionWarningIsTheClients) {
  for (std::string daemon_version : {"v1.2.0", "v1.3.0"}) {
    frame::System sys;
    sys.version = "v1.3.0";
    auto shared = std::make_shared<StringWriter>();
    auto client = std::make_shared<StringWriter>();
    frame::Invocation inv;
    inv.sys = &sys;
    sys.err = shared;
    WarnDaemonVersion(inv, daemon_version);
    sys.err = client;
    v1::StatusResponse status;
    status.set_version(daemon_version);
    daemon::WarnVersion(inv, status);
    EXPECT_EQ(shared->str(), client->str()) << daemon_version;
    EXPECT_EQ(shared->str().empty(), daemon_version == "v1.3.0");
  }
}

}  // namespace
}  // namespace qo::commands
