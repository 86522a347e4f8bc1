#include "integrations/sshconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/strings.h"
#include "daemon/localsock.h"
#include "integrations/support/tools.h"

namespace qo::sshconfig {
namespace {

namespace fs = std::filesystem;
using ::qo::testing::ReadAll;
using ::qo::testing::TempDir;
using ::qo::testing::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Inside a test the name SetupValue is GoogleTest's own.
using SetupValue = ::qo::sshconfig::Setup;

const std::string kMarkerLine(kMarker);

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Backups(const std::string& folder) {
  std::vector<std::string> found;
  for (auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.find(".qo-backup-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// 2024-03-05 14:07:09 UTC.
Time Now() { return Time(std::chrono::seconds(1709647629)); }

class SshConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_.home = tmp_ / "home";
    fs::create_directory(setup_.home);
    setup_.dir = tmp_ / "state/ssh_config.d";
    setup_.agent_socket = tmp_ / "run/ssh-agent.sock";
    setup_.guard = "test -S '" + setup_.agent_socket + "'";
  }
  std::string Config() const { return setup_.home + "/.ssh/config"; }
  std::string Fragment() const { return setup_.dir + "/agent.conf"; }

  // What `ssh -G` makes of the user's configuration for a host.
  std::string SshG(const std::string& host = "example.test") {
    qo::testing::RunResult got =
        qo::testing::Run({"ssh", "-G", "-F", Config(), host});
    EXPECT_EQ(got.exit_code, 0) << got.output;
    return got.output;
  }

  TempDir tmp_;
  SetupValue setup_;
};

TEST(AgentFragmentTest, Texts) {
  struct Case {
    std::string socket, guard, want;
  };
  const std::string m = kMarkerLine + "\n";
  const Case cases[] = {
      {"/run/qo/agent.sock", "", m + "IdentityAgent /run/qo/agent.sock\n"},
      {"/run/qo/agent.sock", "test -S '/run/qo/agent.sock'",
       m + "Match exec \"test -S '/run/qo/agent.sock'\"\n"
           "\tIdentityAgent /run/qo/agent.sock\n"},
      {R"(\\.\pipe\qo-ssh-agent)", "", m + "IdentityAgent //./pipe/qo-ssh-agent\n"},
      {"/tmp/my folder/a.sock", "", m + "IdentityAgent \"/tmp/my folder/a.sock\"\n"},
      {"/tmp/tab\there", "", m + "IdentityAgent \"/tmp/tab\there\"\n"},
      {"/tmp/100%/a", "echo 50%", m + "Match exec \"echo 50%%\"\n"
                                      "\tIdentityAgent /tmp/100%%/a\n"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = AgentFragment(c.socket, c.guard);
    ASSERT_TRUE(got) << c.socket << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AgentFragmentTest, Refusals) {
  for (std::string socket : {"/tmp/$HOME/a", "/tmp/it's", "/tmp/\"q\"",
                             "/tmp/new\nline", R"(C:\a'b)"}) {
    Result<std::string> got = AgentFragment(socket, "");
    ASSERT_FALSE(got) << socket;
    std::string slashed = socket;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    EXPECT_EQ(got.error().Text(),
              fmt::format("the agent socket path {} holds a quote, $ or a "
                          "newline, which ssh_config cannot carry",
                          Q(slashed)));
  }
  for (std::string guard : {"echo \"x\"", "a\nb"}) {
    Result<std::string> got = AgentFragment("/s", guard);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              fmt::format("the guard {} holds a double quote or a newline, "
                          "which Match exec cannot carry",
                          Q(guard)));
  }
  // A single quote is fine in a guard (the usual one quotes the socket).
  EXPECT_TRUE(AgentFragment("/s", "test -S '/s'"));
}

TEST(IncludeLineTest, Forms) {
  SetupValue unix_setup{.dir = "/home/ana/.local/state/qo/ssh_config.d"};
  EXPECT_EQ(IncludeLine(unix_setup),
            "Include \"/home/ana/.local/state/qo/ssh_config.d/*\"");
  SetupValue windows{.dir = R"(C:\Users\Ana Lee\AppData\Local\qo\ssh_config.d)"};
  EXPECT_EQ(IncludeLine(windows),
            "Include \"C:/Users/Ana Lee/AppData/Local/qo/ssh_config.d/*\"");
  EXPECT_EQ(ConfigPath(SetupValue{.home = "/home/ana/"}), "/home/ana/.ssh/config");
  EXPECT_EQ(FragmentPath(unix_setup),
            "/home/ana/.local/state/qo/ssh_config.d/agent.conf");
}

TEST_F(SshConfigTest, InstallOnAFreshHomeAndAgain) {
  Result<std::vector<std::string>> changes = Install(setup_, Now());
  ASSERT_TRUE(changes) << changes.error().Text();
  EXPECT_THAT(*changes,
              ElementsAre("wrote " + Fragment(),
                          "created " + Config() + " with an Include line"));
  EXPECT_EQ(ReadAll(Config()),
            kMarkerLine + "\nInclude \"" + setup_.dir + "/*\"\n");
  EXPECT_EQ(ModeOf(Config()), 0600u);
  EXPECT_EQ(ModeOf(setup_.home + "/.ssh"), 0700u);
  EXPECT_EQ(ModeOf(Fragment()), 0600u);
  EXPECT_EQ(ModeOf(setup_.dir), 0700u);
  EXPECT_EQ(ReadAll(Fragment()), *AgentFragment(setup_.agent_socket,
                                                setup_.guard));
  EXPECT_THAT(Backups(setup_.home + "/.ssh"), IsEmpty());
  EXPECT_TRUE(*Installed(setup_));
  EXPECT_TRUE(*AgentFragmentPresent(setup_));

  Result<std::vector<std::string>> again = Install(setup_, Now());
  ASSERT_TRUE(again);
  EXPECT_THAT(*again, IsEmpty());
}

TEST_F(SshConfigTest, SshReadsTheIncludeAndTheGuard) {
  if (!qo::testing::Have("ssh")) GTEST_SKIP() << "no ssh client";
  fs::create_directories(setup_.home + "/.ssh");
  WriteAll(Config(), "Host example.test\n  User bob\n  Port 2222\n");
  ASSERT_TRUE(Install(setup_, Now()));

  // The guard holds while nothing serves the socket: no agent is set.
  std::string before = SshG();
  EXPECT_THAT(before, HasSubstr("user bob\n"));
  EXPECT_THAT(before, HasSubstr("port 2222\n"));
  EXPECT_THAT(before, ::testing::Not(HasSubstr(setup_.agent_socket)));

  // With a socket there, ssh takes the agent from the fragment.
  fs::create_directories(tmp_ / "run");
  Result<localsock::Fd> listener = localsock::Listen(setup_.agent_socket);
  ASSERT_TRUE(listener);
  std::string after = SshG();
  EXPECT_THAT(after, HasSubstr("identityagent " + setup_.agent_socket + "\n"));
  EXPECT_THAT(after, HasSubstr("user bob\n"));

  // Without a guard, always.
  setup_.guard.clear();
  ASSERT_TRUE(WriteAgentFragment(setup_));
  listener->Reset();
  EXPECT_THAT(SshG("other.test"),
              HasSubstr("identityagent " + setup_.agent_socket + "\n"));

  // After removal ssh no longer sees the agent, and the rest stays.
  ASSERT_TRUE(Remove(setup_, Now()));
  EXPECT_EQ(ReadAll(Config()), "Host example.test\n  User bob\n  Port 2222\n");
  std::string removed = SshG();
  EXPECT_THAT(removed, ::testing::Not(HasSubstr(setup_.agent_socket)));
  EXPECT_THAT(removed, HasSubstr("user bob\n"));
}

TEST_F(SshConfigTest, InstallKeepsTheUserFileAndItsMode) {
  fs::create_directories(setup_.home + "/.ssh");
  const std::string old = "# mine\r\nHost *\n\tForwardAgent no\n\nno final line end";
  WriteAll(Config(), old);
  chmod(Config().c_str(), 0640);
  Result<std::vector<std::string>> changes = Install(setup_, Now());
  ASSERT_TRUE(changes) << changes.error().Text();
  std::vector<std::string> backups = Backups(setup_.home + "/.ssh");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(backups[0], MatchesRegex(R"(config\.qo-backup-[0-9]{8}-[0-9]{6})"));
  std::string backup = setup_.home + "/.ssh/" + backups[0];
  EXPECT_EQ(ReadAll(backup), old);
  EXPECT_THAT(*changes,
              ElementsAre("wrote " + Fragment(),
                          "added an Include line at the top of " + Config() +
                              " (backup: " + backup + ")"));
  EXPECT_EQ(ReadAll(Config()),
            kMarkerLine + "\n" + IncludeLine(setup_) + "\n" + old);
  EXPECT_EQ(ModeOf(Config()), 0640u);

  // Removing gives back the very bytes, with a second backup.
  Result<std::vector<std::string>> removed = Remove(setup_, Now());
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_EQ(ReadAll(Config()), old);
  EXPECT_EQ(ModeOf(Config()), 0640u);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_THAT((*removed)[0],
              StartsWith("removed the Include line from " + Config() +
                         " (backup: " + backup + "-2)"));
  EXPECT_EQ((*removed)[1], "removed " + setup_.dir);
  EXPECT_FALSE(fs::exists(setup_.dir));
}

TEST_F(SshConfigTest, WhatCountsAsTheIncludeLine) {
  fs::create_directories(setup_.home + "/.ssh");
  // Indented and followed by blanks: present.
  WriteAll(Config(), "Host a\n   " + IncludeLine(setup_) + "  \t\r\n");
  EXPECT_TRUE(*Installed(setup_));
  Result<std::vector<std::string>> changes = Install(setup_, Now());
  ASSERT_TRUE(changes);
  EXPECT_THAT(*changes, ElementsAre("wrote " + Fragment()));

  // Other quoting or case: not present, and a second one goes on top.
  for (std::string other : {"Include " + setup_.dir + "/*",
                            "include \"" + setup_.dir + "/*\""}) {
    WriteAll(Config(), other + "\n");
    EXPECT_FALSE(*Installed(setup_)) << other;
    ASSERT_TRUE(Install(setup_, Now()));
    EXPECT_EQ(ReadAll(Config()),
              kMarkerLine + "\n" + IncludeLine(setup_) + "\n" + other + "\n");
  }
}

TEST_F(SshConfigTest, RemoveTakesEveryCopyAndNothingElse) {
  fs::create_directories(setup_.home + "/.ssh");
  std::string inc = IncludeLine(setup_);
  WriteAll(Config(), kMarkerLine + "\n" + inc + "\n" + "Host a\n" + "  " +
                         inc + "\r\n" + "\n" + "# " + inc + "\n" + kMarkerLine +
                         "   \n" + "User x\r\n" + inc);
  chmod(Config().c_str(), 0604);
  ASSERT_TRUE(Remove(setup_, Now()));
  EXPECT_EQ(ReadAll(Config()), "Host a\n\n# " + inc + "\nUser x\r\n");
  EXPECT_EQ(ModeOf(Config()), 0604u);

  // A configuration without the line is not rewritten nor backed up.
  for (auto& e : fs::directory_iterator(setup_.home + "/.ssh")) {
    if (e.path().filename() != "config") fs::remove(e.path());
  }
  Result<std::vector<std::string>> changes = Remove(setup_, Now());
  ASSERT_TRUE(changes);
  EXPECT_THAT(*changes, IsEmpty());
  EXPECT_THAT(Backups(setup_.home + "/.ssh"), IsEmpty());
}

TEST_F(SshConfigTest, RemoveWithoutAConfiguration) {
  ASSERT_TRUE(WriteAgentFragment(setup_));
  Result<std::vector<std::string>> changes = Remove(setup_, Now());
  ASSERT_TRUE(changes) << changes.error().Text();
  EXPECT_THAT(*changes, ElementsAre("removed " + setup_.dir));
  EXPECT_FALSE(fs::exists(setup_.home + "/.ssh"));
  EXPECT_FALSE(*AgentFragmentPresent(setup_));
  EXPECT_FALSE(*Installed(setup_));
  EXPECT_THAT(*OtherIdentityAgents(setup_), IsEmpty());
}

TEST_F(SshConfigTest, TheFragmentIsRewrittenOnlyWhenItDiffers) {
  Result<bool> wrote = WriteAgentFragment(setup_);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_FALSE(*WriteAgentFragment(setup_));
  WriteAll(Fragment(), kMarkerLine + "\nIdentityAgent /old/socket\n");
  EXPECT_TRUE(*WriteAgentFragment(setup_));
  EXPECT_EQ(ReadAll(Fragment()),
            *AgentFragment(setup_.agent_socket, setup_.guard));
}

TEST_F(SshConfigTest, RefusalsWriteNothing) {
  SetupValue bad_socket = setup_;
  bad_socket.agent_socket = "/tmp/$USER/agent";
  Result<std::vector<std::string>> got = Install(bad_socket, Now());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("holds a quote, $ or a newline"));

  for (std::string dir : {"/tmp/a*b", "/tmp/a?b", "/tmp/[ab]", "/tmp/a\"b",
                          "/tmp/a\nb"}) {
    SetupValue bad_dir = setup_;
    bad_dir.dir = dir;
    got = Install(bad_dir, Now());
    ASSERT_FALSE(got) << dir;
    EXPECT_EQ(got.error().Text(),
              fmt::format("the qo folder {} holds a quote, a newline or a "
                          "glob character, which an ssh_config Include "
                          "cannot carry",
                          Q(dir)));
  }
  EXPECT_FALSE(fs::exists(setup_.dir));
  EXPECT_FALSE(fs::exists(setup_.home + "/.ssh"));
}

TEST_F(SshConfigTest, FailuresNameTheirPaths) {
  // A file where a folder should be.
  WriteAll(tmp_ / "state", "not a folder");
  Result<bool> present = AgentFragmentPresent(setup_);
  ASSERT_FALSE(present);
  EXPECT_THAT(present.error().Text(), StartsWith("checking " + Fragment() + ": "));
  Result<bool> wrote = WriteAgentFragment(setup_);
  ASSERT_FALSE(wrote);
  EXPECT_THAT(wrote.error().Text(), StartsWith("creating " + setup_.dir + ": "));

  // An unreadable configuration (a folder in its place).
  fs::create_directories(Config());
  Result<bool> installed = Installed(setup_);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().Text(), StartsWith("reading " + Config() + ": "));
  EXPECT_FALSE(Remove(setup_, Now()));
  EXPECT_FALSE(OtherIdentityAgents(setup_));
  EXPECT_TRUE(fs::exists(tmp_ / "state"));  // Remove changed nothing

  // A home that is a file: the configuration cannot be checked.
  SetupValue file_home = setup_;
  file_home.home = tmp_ / "state";
  installed = Installed(file_home);
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error().Text(),
              StartsWith("checking " + (tmp_ / "state") + "/.ssh/config: "));
}

TEST_F(SshConfigTest, OtherIdentityAgents) {
  fs::create_directories(setup_.home + "/.ssh");
  WriteAll(Config(),
           "Host a\n"
           "  IdentityAgent /run/one\n"
           "identityagent=/run/two\n"
           "\tIDENTITYAGENT = \"/run/three\"  \r\n"
           "# IdentityAgent /commented\n"
           "ForwardAgent IdentityAgent\n"
           "IdentityAgentX /no\n"
           "Include /elsewhere/*\n"
           "IdentityAgent");
  Result<std::vector<std::string>> got = OtherIdentityAgents(setup_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_THAT(*got, ElementsAre("line 2: IdentityAgent /run/one",
                                "line 3: identityagent=/run/two",
                                "line 4: IDENTITYAGENT = \"/run/three\"",
                                "line 9: IdentityAgent"));
}

TEST(LineTest, HasLineAndDropLines) {
  EXPECT_TRUE(HasLine("a\n  b \r\nc", "b"));
  EXPECT_TRUE(HasLine("c", "c"));
  EXPECT_FALSE(HasLine("B\n", "b"));
  EXPECT_FALSE(HasLine("xb\n", "b"));
  EXPECT_EQ(DropLines("a\n b\r\n\n\nc\nb", {"b"}), "a\n\n\nc\n");
  EXPECT_EQ(DropLines("", {"b"}), "");
  EXPECT_EQ(DropLines("  \n", {""}), "  \n");
}

TEST(SshSetupTest, FromTheSeamAndThePaths) {
  frame::System sys;
  sys.goos = "linux";
  sys.home = []() -> Result<std::string> { return std::string("/home/ana"); };
  scope::Paths paths;
  paths.ssh_config_dir = "/home/ana/.local/state/qo/ssh_config.d";
  paths.ssh_agent_socket = "/run/user/1000/qo/ssh-agent.sock";
  Result<SetupValue> setup = SshSetup(sys, paths);
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->home, "/home/ana");
  EXPECT_EQ(setup->dir, paths.ssh_config_dir);
  EXPECT_EQ(setup->agent_socket, paths.ssh_agent_socket);
  EXPECT_EQ(setup->guard, "test -S '/run/user/1000/qo/ssh-agent.sock'");

  sys.home = []() -> Result<std::string> {
    return Fail(Error::New("$HOME is not defined"));
  };
  Result<SetupValue> failed = SshSetup(sys, paths);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "finding the home directory: $HOME is not defined");
}

TEST_F(SshConfigTest, TheDaemonPutsBackAMissingFragment) {
  frame::System sys;
  sys.goos = "linux";
  sys.home = [this]() -> Result<std::string> { return setup_.home; };
  scope::Paths paths;
  paths.ssh_config_dir = setup_.dir;
  paths.ssh_agent_socket = setup_.agent_socket;
  paths.config_file = tmp_ / "config.jsonc";
  // 1: wrote, 0: nothing to do, -1: failed.
  auto restore = [&] {
    Result<bool> r = RestoreAgentFragment(sys, paths);
    return r ? (*r ? 1 : 0) : -1;
  };
  // Not set up yet: nothing to put back.
  EXPECT_EQ(restore(), 0);
  ASSERT_TRUE(Install(setup_, Now()));
  EXPECT_EQ(restore(), 0);
  std::string fragment = qo::testing::ReadAll(Fragment());
  fs::remove(Fragment());
  EXPECT_EQ(restore(), 1);
  EXPECT_EQ(qo::testing::ReadAll(Fragment()), fragment);
  // Not while the agent is off, nor for the machine identity.
  fs::remove(Fragment());
  qo::testing::WriteAll(paths.config_file, R"({"frontends": {"ssh_agent": false}})");
  EXPECT_EQ(restore(), 0);
  qo::testing::WriteAll(paths.config_file, "{}");
  paths.machine = true;
  EXPECT_EQ(restore(), 0);
  EXPECT_FALSE(fs::exists(Fragment()));
  paths.machine = false;
  // Without the Include line there is nothing to restore.
  ASSERT_TRUE(Remove(setup_, Now()));
  EXPECT_EQ(restore(), 0);
  // A broken settings file is an error.
  qo::testing::WriteAll(paths.config_file, "{nope");
  EXPECT_EQ(restore(), -1);
}

TEST(SshSetupTest, WindowsGuard) {
  frame::System sys;
  sys.goos = "windows";
  sys.home = []() -> Result<std::string> { return std::string(R"(C:\Users\a)"); };
  std::string exe = R"(C:\Program Files\qo\QO-DAEMON.EXE)";
  std::string asked;
  sys.executable = [&]() -> Result<std::string> { return exe; };
  sys.short_path = [&](std::string_view p) {
    asked = std::string(p);
    return std::string(R"(C:\PROGRA~1\qo\qo.exe)");
  };
  Result<SetupValue> setup = SshSetup(sys, scope::Paths{});
  ASSERT_TRUE(setup);
  EXPECT_EQ(asked, R"(C:\Program Files\qo\qo.exe)");
  EXPECT_EQ(setup->guard,
            R"(if exist C:\PROGRA~1\qo\qo.exe (C:\PROGRA~1\qo\qo.exe )"
            R"(ssh-agent probe) else exit 1)");
  // A path that stays unsafe gives no guard.
  sys.short_path = [](std::string_view p) { return std::string(p); };
  EXPECT_EQ(ProbeGuard(sys), "");
  sys.executable = []() -> Result<std::string> { return Fail(Error::New("x")); };
  EXPECT_EQ(ProbeGuard(sys), "");
}

}  // namespace
}  // namespace qo::sshconfig
