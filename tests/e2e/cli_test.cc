// The built qo binary, run as a user runs it.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>

#include <gtest/gtest.h>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

class Qo : public ::testing::Test {
 protected:
  QoResult Run(const std::vector<std::string>& args,
               std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"HOME", home_.path()}};
    for (auto& [k, v] : extra) env[k] = v;
    return RunQo(args, env);
  }
  std::string ConfigFile() const { return home_.Join(".config/qo/config.jsonc"); }

  TempDir home_;
};

TEST_F(Qo, BareShowsTheThreeGroups) {
  QoResult r = Run({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  size_t device = r.out.find("\nThis device:\n");
  size_t vault = r.out.find("\nVault records and operations:\n");
  size_t integrations = r.out.find("\nIntegrations (front ends for other programs):\n");
  ASSERT_NE(device, std::string::npos) << r.out;
  ASSERT_NE(vault, std::string::npos);
  ASSERT_NE(integrations, std::string::npos);
  EXPECT_LT(device, vault);
  EXPECT_LT(vault, integrations);
  for (const char* listed : {"auth", "status", "doctor", "trust", "daemon",
                             "config", "version", "update", "vault", "run",
                             "ssh-agent", "apple", "aws", "azure", "token"}) {
    EXPECT_NE(r.out.find(std::string("\n  ") + listed + " "), std::string::npos)
        << listed;
  }
  for (const char* absent : {"uninstall", "inbox", "explain", "approve", "deny",
                             "sshd", "gpg", "scdaemon", "gcp", "mcp", "browser",
                             "msi", "pkg"}) {
    EXPECT_EQ(r.out.find(std::string("\n  ") + absent + " "), std::string::npos)
        << absent;
  }
  // "ssh" itself is a placeholder; only "ssh-agent" is listed.
  EXPECT_EQ(r.out.find("\n  ssh "), std::string::npos);
}

TEST_F(Qo, HiddenGroupsRunAndUnknownWordsFail) {
  QoResult gcp = Run({"gcp"});
  EXPECT_EQ(gcp.code, 0);
  EXPECT_NE(gcp.out.find("Google Cloud sign-in"), std::string::npos) << gcp.out;
  QoResult frob = Run({"frob"});
  EXPECT_EQ(frob.code, 1);
  EXPECT_EQ(frob.out, "");
  EXPECT_EQ(frob.err, "qo: unknown command \"frob\" for \"qo\"\n");
  QoResult vault_frob = Run({"vault", "frob"});
  EXPECT_EQ(vault_frob.code, 0);
  EXPECT_NE(vault_frob.out.find("Browse and organize:"), std::string::npos);
}

TEST_F(Qo, PlaceholdersSayWhatTheyWereGiven) {
  QoResult r = Run({"vault", "batch", "f", "--output", "json", "-v"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qo: qo vault batch: not implemented\n"
            "  args:  [\"f\"]\n"
            "  flags: --output=json --verbose=true\n");
  QoResult none = Run({"vault", "batch"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.out.find("Usage:\n  qo vault batch <file> [flags]"), std::string::npos)
      << none.out;
  EXPECT_EQ(none.err, "qo: accepts 1 arg(s), received 0\n");
  // A command's own --env shadows the global one: run reads it as its own.
  QoResult run = Run({"run", "--env", "A=b", "--", "no-such-cmd", "-x"});
  EXPECT_EQ(run.err,
            "qo: qo cannot run no-such-cmd: no-such-cmd is not in "
            "/usr/local/bin:/usr/bin:/bin\n");
  QoResult ssh = Run({"ssh", "--machine", "host"});
  EXPECT_EQ(ssh.err,
            "qo: qo ssh: not implemented\n  args:  [\"--machine\" \"host\"]\n");
  QoResult ssh_help = Run({"ssh", "-h"});
  EXPECT_EQ(ssh_help.code, 0);
  EXPECT_NE(ssh_help.out.find("Quellora-aware ssh"), std::string::npos);
}

TEST_F(Qo, GlobalFlagChecks) {
  QoResult output = Run({"--output", "JSON", "version"});
  EXPECT_EQ(output.code, 1);
  EXPECT_EQ(output.err, "qo: --output \"JSON\": want text or json\n");
  QoResult machine = Run({"version"}, {{"QO_MACHINE", "yes"}});
  EXPECT_EQ(machine.err, "qo: QO_MACHINE=\"yes\": want 1 or 0\n");
  QoResult both = Run({"--output", "xml", "-v", "-q", "version"});
  EXPECT_EQ(both.err, "qo: --output \"xml\": want text or json\n");
  QoResult verbosity = Run({"-v", "-q", "version"});
  EXPECT_EQ(verbosity.err, "qo: --verbose and --quiet exclude each other\n");
  for (const char* timeout : {"0s", "-5m", "20"}) {
    QoResult r = Run({"--timeout", timeout, "version"});
    EXPECT_EQ(r.err, std::string("qo: --timeout \"") + timeout +
                         "\": want a duration such as 90s or 20m\n");
  }
  EXPECT_EQ(Run({"--timeout", "1h30m", "version"}).code, 0);
  QoResult account = Run({"--account", "x", "version"}, {{"QO_SERVICE_ACCOUNT", "qor:a"}});
  EXPECT_EQ(account.err,
            "qo: --account and QO_SERVICE_ACCOUNT exclude each other: unset "
            "QO_SERVICE_ACCOUNT to use a linked account\n");
}

// A ticket id that does not decode is refused before the daemon is asked,
// so no daemon starts and no state folder appears.
TEST_F(Qo, MalformedTicketIdsAreRefusedBeforeTheDaemon) {
  for (const char* command : {"show", "watch", "cancel"}) {
    for (const char* id : {"a!", "abc=", "A"}) {
      QoResult r = Run({"vault", "ticket", command, id},
                       {{"QO_STATE_DIR", home_.Join("state")},
                        {"XDG_RUNTIME_DIR", home_.path()}});
      EXPECT_EQ(r.code, 1) << command << " " << id;
      EXPECT_EQ(r.err, std::string("qo: \"") + id + "\" is not a ticket id\n")
          << command;
      EXPECT_FALSE(std::filesystem::exists(home_.Join("state"))) << command << " " << id;
    }
  }
}

TEST_F(Qo, ServiceAccountsAreRefusedPersonOnlyCommands) {
  const std::string p1 =
      "it needs a person's account: a service account signs in from "
      "QO_SERVICE_ACCOUNT and its key or identity binding on each run";
  const std::string p2 = "org trust is not available for a service account yet";
  const std::string p3 =
      "it needs a person's account: a service account runs in the command's "
      "own process, with no daemon";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"trust", "status"}, "qo: qo trust status: " + p2 + "\n"},
      {{"ssh-agent", "keys"}, "qo: qo ssh-agent keys: " + p3 + "\n"},
      {{"auth", "login"}, "qo: qo auth login: " + p1 + "\n"},
      {{"daemon", "start"}, "qo: qo daemon start: " + p3 + "\n"},
  };
  for (const Case& c : cases) {
    QoResult r = Run(c.args, {{"QO_SERVICE_ACCOUNT", "qor:x"}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // Commands without a person text run (here: the placeholder of vault ls).
  QoResult ls = Run({"vault", "ls"}, {{"QO_SERVICE_ACCOUNT", "qor:x"}});
  EXPECT_EQ(ls.err.find("person"), std::string::npos) << ls.err;
}

TEST_F(Qo, ConfigSetWritesPrivateNestedJson) {
  QoResult r = Run({"config", "set", "frontends.mcp", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "frontends.mcp = true\n");
  EXPECT_EQ(r.err,
            "The daemon applies this at its next start. Run qo daemon reload "
            "to apply it now.\n");
  EXPECT_EQ(ReadFile(ConfigFile()), "{\n  \"frontends\": {\n    \"mcp\": true\n  }\n}\n");
  struct stat file, dir;
  ASSERT_EQ(stat(ConfigFile().c_str(), &file), 0);
  ASSERT_EQ(stat(home_.Join(".config/qo").c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  std::string before = ReadFile(ConfigFile());
  QoResult bad = Run({"config", "set", "server.env", "nowhere"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "qo: server.env: unknown environment \"nowhere\": this qo knows prod, stg\n");
  EXPECT_EQ(ReadFile(ConfigFile()), before);

  QoResult get = Run({"config", "get", "frontends.mcp", "--output", "json"});
  EXPECT_EQ(get.out, "{\n  \"key\": \"frontends.mcp\",\n  \"value\": true,\n  \"set\": true\n}\n");
}

// A settings file over 1 MiB is refused by every command that loads it,
// with its name and size, and config set leaves it as it is.
TEST_F(Qo, AnOversizedSettingsFileIsRefusedAndKept) {
  ASSERT_EQ(Run({"config", "set", "frontends.mcp", "true"}).code, 0);
  std::string big = "{\"frontends\": {\"mcp\": true}, \"pad\": \"" +
                    std::string((2 << 20) - 40, 'x') + "\"}";
  big.resize(2 << 20, ' ');
  { std::ofstream(ConfigFile(), std::ios::trunc) << big; }
  const std::string why = "the settings file " + ConfigFile() +
                          " is 2097152 bytes, more than the 1048576 bytes (1 "
                          "MiB) it may hold: shorten it or move it away";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {"config", "list"},
           {"config", "get", "frontends.mcp"},
           {"config", "set", "frontends.browser", "true"}}) {
    QoResult r = Run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.err, "qo: " + why + "\n") << args[1];
    EXPECT_EQ(r.out, "") << args[1];
  }
  // The report commands show it as their config check.
  QoResult doctor = Run({"doctor"});
  EXPECT_EQ(doctor.code, 1);
  EXPECT_NE(doctor.out.find("fail  config        " + why + "\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(ReadFile(ConfigFile()), big);
}

// What a killed config set left behind goes with the next one.
TEST_F(Qo, ConfigSetRemovesStaleTemporaries) {
  ASSERT_EQ(Run({"config", "set", "frontends.mcp", "true"}).code, 0);
  const std::string stale = home_.Join(".config/qo/.config.jsonc.tmp-00112233445566ff");
  { std::ofstream(stale) << "{"; }
  if (RunsAsOtherUser()) ASSERT_EQ(chown(stale.c_str(), kOtherUid, kOtherUid), 0);
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 300;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), times, 0), 0);
  ASSERT_EQ(Run({"config", "set", "frontends.browser", "true"}).code, 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
}

// What qo daemon run refuses to use, and says so with the path: a shared
// folder as the state folder (which keeps its mode), a log file it may not
// open.
TEST_F(Qo, DaemonRunNamesWhatItCannotUse) {
  struct Case {
    std::string name;
    std::function<std::map<std::string, std::string>()> prepare;
    std::string err;
  };
  const std::string shared = home_.Join("shared");
  const std::string log = home_.Join(".local/state/qo/daemon.log");
  const std::vector<Case> cases = {
      {"a sticky shared folder",
       [&] {
         std::filesystem::create_directories(shared);
         chmod(shared.c_str(), 01777);
         return std::map<std::string, std::string>{{"QO_STATE_DIR", shared}};
       },
       shared + " is a shared folder (mode drwxrwxrwt, owner uid " +
           std::to_string(geteuid()) + "): "},
      {"a log file of another account",
       [&] {
         EXPECT_EQ(Run({"config", "set", "frontends.mcp", "true"}).code, 0);
         std::filesystem::create_directories(home_.Join(".local/state/qo"));
         if (RunsAsOtherUser()) {
           chown(home_.Join(".local").c_str(), kOtherUid, kOtherUid);
           chown(home_.Join(".local/state").c_str(), kOtherUid, kOtherUid);
           chown(home_.Join(".local/state/qo").c_str(), kOtherUid, kOtherUid);
         }
         std::ofstream(log) << "";
         chmod(log.c_str(), 0);
         return std::map<std::string, std::string>{};
       },
       "opening the log file: open " + log + ": permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "a log file of another account" && !RunsAsOtherUser()) {
      continue;  // the owner may open a file of mode 0 only as root
    }
    QoResult r = Run({"daemon", "run"}, c.prepare());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  struct stat st;
  ASSERT_EQ(stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(Qo, ConfigFollowsTheXdgFolders) {
  TempDir xdg;
  QoResult r = Run({"config", "set", "server.env", "stg"},
                   {{"XDG_CONFIG_HOME", xdg.path()}});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(xdg.Join("qo/config.jsonc")));
  QoResult relative = Run({"config", "set", "server.env", "stg"},
                          {{"XDG_CONFIG_HOME", "relative/dir"}});
  ASSERT_EQ(relative.code, 0) << relative.err;
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
  QoResult env = Run({"config", "get", "server.env"}, {{"XDG_CONFIG_HOME", xdg.path()}});
  EXPECT_EQ(env.out, "stg\n");
}

TEST_F(Qo, AFailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  if (!RunsAsOtherUser()) {
    GTEST_SKIP() << "needs root, to give the config folder to another account";
  }
  ASSERT_EQ(Run({"config", "set", "frontends.mcp", "true"}).code, 0);
  std::string folder = home_.Join(".config/qo");
  std::string before = ReadFile(ConfigFile());
  // A folder that qo's account can neither write nor make its own.
  ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  QoResult r = Run({"config", "set", "frontends.browser", "true"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(folder), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(ConfigFile()), before);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "config.jsonc");
  }
}

TEST_F(Qo, TextFromOutsideIsCleanedOnTheTerminal) {
  ASSERT_EQ(Run({"config", "set", "frontends.mcp", "true"}).code, 0);
  {
    std::ofstream file(ConfigFile(), std::ios::trunc);
    file << R"({"bad\u001b]0;title\u0007key": 1, "frontends": {"mcp": true}})";
  }
  QoResult r = Run({"config", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err.find('\x07'), std::string::npos);
  EXPECT_NE(r.err.find("warning: " + ConfigFile() + ": unknown key badkey\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("frontends.mcp        = true\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("server.env           = prod  (default)\n"), std::string::npos);
}

TEST_F(Qo, VersionPrintsThreeLines) {
  QoResult r = Run({"version"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("qo ", 0), 0u);
  EXPECT_NE(r.out.find("\ncommit "), std::string::npos);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  QoResult json = Run({"version", "--output", "json"});
  EXPECT_NE(json.out.find("\"version\": "), std::string::npos);
  EXPECT_NE(json.out.find("\"modified\": "), std::string::npos);
}

}  // namespace
}  // namespace qo::testing
