// qo run's pieces against a fake seam: the flags, the command's environment,
// the private folder of the secret files, and what happens to a signal taken
// before the command starts and to the command's end.
#include "commands/run_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "frame/invocation.h"

namespace qo::commands {
namespace {

using ::testing::ElementsAre;


TEST(ParseRunFlagsTest, ListsEnvThenFileWithTheLastField) {
  Result<std::vector<RunSecret>> secrets = ParseRunFlags(
      {"B=V/open/b", "a=V/x=y"}, {"A=V/f", "_9="},
      {"B=user", "A=note", "B=password"});
  ASSERT_TRUE(secrets) << secrets.error().Text();
  ASSERT_EQ(secrets->size(), 4u);
  const auto& s = *secrets;
  EXPECT_EQ(s[0].name, "B");
  EXPECT_EQ(s[0].ref, "V/open/b");
  EXPECT_FALSE(s[0].file);
  EXPECT_EQ(s[0].field, "password");
  // Cut at the first "="; names compare exactly.
  EXPECT_EQ(s[1].name, "a");
  EXPECT_EQ(s[1].ref, "V/x=y");
  EXPECT_EQ(s[2].name, "A");
  EXPECT_TRUE(s[2].file);
  EXPECT_EQ(s[2].field, "note");
  EXPECT_EQ(s[3].name, "_9");
  EXPECT_EQ(s[3].ref, "");
}

TEST(ParseRunFlagsTest, RefusesWhatNamesNoVariable) {
  struct Case {
    std::vector<std::string> envs, files, fields;
    std::string want;
  };
  const Case cases[] = {
      {{"local"}, {}, {},
       "--env \"local\": qo run takes NAME=<ref>. To choose the environment, "
       "run qo config set server.env <name>"},
      {{}, {"F"}, {}, "--file \"F\": want NAME=<ref>"},
      {{"1A=x"}, {}, {}, "--env \"1A=x\": \"1A\" is not a variable name"},
      {{"A-B=x"}, {}, {}, "--env \"A-B=x\": \"A-B\" is not a variable name"},
      {{"=x"}, {}, {}, "--env \"=x\": \"\" is not a variable name"},
      {{}, {"é=x"}, {}, "--file \"é=x\": \"é\" is not a variable name"},
      {{"A=x"}, {"A=y"}, {}, "A gets two secrets: name it once"},
      {{"A=x", "A=y"}, {}, {}, "A gets two secrets: name it once"},
      {{"P=x"}, {}, {"P"}, "--field \"P\": want NAME=<key>"},
      {{"P=x"}, {}, {"P="}, "--field \"P=\": want NAME=<key>"},
      {{"P=x"}, {}, {"Q=k"}, "--field \"Q=k\": no --env or --file names Q"},
      {{"P=x"}, {}, {"p=k"}, "--field \"p=k\": no --env or --file names p"},
  };
  for (const Case& c : cases) {
    Result<std::vector<RunSecret>> got = ParseRunFlags(c.envs, c.files, c.fields);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

RunSecret Secret(std::string name, std::string value, bool file = false) {
  RunSecret s;
  s.name = std::move(name);
  s.value = std::move(value);
  s.file = file;
  return s;
}

TEST(RunEnvironmentTest, SecretsReplaceEveryInheritedEntryOfTheirNames) {
  std::vector<std::string> inherited = {
      "P=old", "HOME=/h", "QO_STATE_DIR=/s", "p=lower", "P=older", "NOEQUALS",
      "F=/elsewhere", "PATH=/bin", "PX=1"};
  std::vector<RunSecret> secrets = {Secret("P", "new=1\nx"), Secret("F", "", true)};
  EXPECT_THAT(RunEnvironment(inherited, secrets, "/tmp/qo-run-abc"),
              ElementsAre("HOME=/h", "QO_STATE_DIR=/s", "p=lower", "NOEQUALS",
                          "PATH=/bin", "PX=1", "P=new=1\nx",
                          "F=/tmp/qo-run-abc/F"));
}

class RunCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "qo-run-cmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    vars_ = {{"TMPDIR", dir_}};
    sys_.out = out_;
    sys_.err = err_;
    sys_.getenv = [this](std::string_view name) -> std::string {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? "" : it->second;
    };
    sys_.environ = [this] { return environ_; };
    sys_.relay_signals = [this](const std::vector<int>& signals) {
      caught_ = signals;
      auto relay = std::make_unique<FakeRelay>();
      relay->taken = pending_;
      relay->stopped = &relay_stopped_;
      return std::unique_ptr<frame::SignalRelay>(std::move(relay));
    };
    inv_.sys = &sys_;
    inv_.ctx = Context::Background();
    inv_.base = Context::Background();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct FakeRelay : frame::SignalRelay {
    std::deque<frame::TakenSignal> taken;
    bool* stopped = nullptr;
    int WaitFd() const override { return -1; }
    std::optional<frame::TakenSignal> Take() override {
      if (taken.empty()) return std::nullopt;
      frame::TakenSignal first = taken.front();
      taken.pop_front();
      return first;
    }
    void Stop() override { *stopped = true; }
  };

  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
  std::map<std::string, std::string> vars_;
  std::vector<std::string> environ_ = {"HOME=/h", "P=inherited"};
  std::deque<frame::TakenSignal> pending_;
  std::vector<int> caught_;
  bool relay_stopped_ = false;
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
};

TEST_F(RunCmdTest, RunDirHoldsPrivateFilesOfEveryByteAndGoesWhole) {
  std::string nul("a\0b\n", 4);
  std::vector<RunSecret> secrets = {Secret("E", "env only"), Secret("F", nul, true),
                                    Secret("G", "", true)};
  Result<std::string> dir = RunDir(inv_, secrets);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), dir_);
  EXPECT_THAT(std::filesystem::path(*dir).filename().string(),
              ::testing::MatchesRegex("qo-run-[A-Za-z0-9]{6}"));
  struct stat st;
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((*dir + "/F").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(*dir + "/F"), nul);
  EXPECT_EQ(Read(*dir + "/G"), "");
  EXPECT_FALSE(std::filesystem::exists(*dir + "/E"));

  // What the command leaves there goes too; a link is removed, never
  // followed.
  std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  std::filesystem::create_directory_symlink(outside, *dir + "/link");
  std::filesystem::create_directories(*dir + "/sub/deeper");
  std::ofstream(*dir + "/sub/deeper/file") << "y";
  Status removed = RemoveRunDir(*dir);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(std::filesystem::exists(*dir));
  EXPECT_EQ(Read(outside + "/keep"), "x");
}

TEST_F(RunCmdTest, RunDirIsInTmpWithoutTMPDIRAndNoneWithoutFiles) {
  Result<std::string> none = RunDir(inv_, {Secret("E", "v")});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  vars_.clear();
  Result<std::string> dir = RunDir(inv_, {Secret("F", "v", true)});
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(std::filesystem::path(*dir).parent_path(), "/tmp");
  EXPECT_TRUE(RemoveRunDir(*dir));
  vars_["TMPDIR"] = dir_ + "/missing";
  Result<std::string> failed = RunDir(inv_, {Secret("F", "v", true)});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(),
            "making a folder for the secret files: mkdir " + dir_ +
                "/missing/qo-run-XXXXXX: no such file or directory");
}

TEST_F(RunCmdTest, ASignalTakenBeforeTheStartEndsTheRunWithoutTheCommand) {
  struct Case {
    int signo;
    int code;
    std::string name;
  };
  for (const Case& c : {Case{SIGTERM, 143, "terminated"}, Case{SIGINT, 130, "interrupt"},
                        Case{SIGHUP, 129, "hangup"}}) {
    pending_ = {frame::TakenSignal{c.signo, false}};
    relay_stopped_ = false;
    // The signal has cancelled the command's context: the kept result is
    // forgotten all the same.
    auto [cancelled, cancel] = WithCancel(Context::Background());
    cancel();
    inv_.ctx = cancelled;
    inv_.held_tickets = {"ticket-a"};
    std::vector<std::string> forgotten;
    inv_.forget_ticket = [&](frame::Invocation& i, const std::string& id) -> Status {
      if (i.ctx.Done()) return Failf("context canceled");
      forgotten.push_back(id);
      return Ok();
    };
    std::string marker = dir_ + "/started";
    std::vector<std::string> args = {"sh", "-c", "touch " + marker};
    Status ran = StartRunCommand(inv_, {Secret("P", "v"), Secret("F", "f", true)},
                                 "/bin/sh", args);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Text(),
              "qo run stopped on " + c.name + " before it started sh");
    EXPECT_EQ(ran.error().OwnExitCode(), c.code);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(Entries().empty()) << "the folder of the files stays";
    EXPECT_THAT(forgotten, ElementsAre("ticket-a"));
    EXPECT_TRUE(inv_.held_tickets.empty());
    EXPECT_TRUE(relay_stopped_);
    EXPECT_THAT(caught_, ElementsAre(SIGINT, SIGTERM, SIGHUP));
    EXPECT_EQ(err_->str(), "");
  }
}

TEST_F(RunCmdTest, TheCommandGetsTheEnvironmentAndItsExitCodeIsQos) {
  std::string seen = dir_ + "/seen";
  std::vector<std::string> args = {
      "sh", "-c", "env > " + seen + "; cat \"$F\" >> " + seen + "; exit 3"};
  Status ran = StartRunCommand(inv_, {Secret("P", "secret"), Secret("F", "filed", true)},
                               "/bin/sh", args);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().Text(), "");
  EXPECT_EQ(ran.error().OwnExitCode(), 3);
  std::string env = Read(seen);
  EXPECT_THAT(env, ::testing::HasSubstr("HOME=/h\n"));
  EXPECT_THAT(env, ::testing::HasSubstr("P=secret\n"));
  EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("inherited")));
  EXPECT_THAT(env, ::testing::EndsWith("filed"));
  EXPECT_THAT(Entries(), ElementsAre("seen"));

  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 255", 255},
                        Case{"kill -TERM $$", 143}, Case{"kill -KILL $$", 137}}) {
    Status end = StartRunCommand(inv_, {Secret("P", "v")}, "/bin/sh",
                                 std::vector<std::string>{"sh", "-c", c.script});
    if (c.code == 0) {
      EXPECT_TRUE(end) << end.error().Text();
      continue;
    }
    ASSERT_FALSE(end) << c.script;
    EXPECT_EQ(end.error().Text(), "") << c.script;
    EXPECT_EQ(end.error().OwnExitCode(), c.code) << c.script;
  }
}

TEST_F(RunCmdTest, AFolderTheCommandLockedIsWarnedAboutAndTheCodeKept) {
  // The command put a file where the folder was: the deletion fails (root
  // ignores the modes, so a locked folder is left to the end-to-end tests).
  std::vector<std::string> args = {"sh", "-c",
                                   "rm -r \"$(dirname \"$F\")\"; touch \"$(dirname \"$F\")\"; exit 4"};
  Status ran = StartRunCommand(inv_, {Secret("F", "x", true)}, "/bin/sh", args);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().OwnExitCode(), 4);
  EXPECT_THAT(err_->str(),
              ::testing::MatchesRegex("warning: qo could not delete the secret files in " +
                                      dir_ + "/qo-run-[A-Za-z0-9]{6}: open .*: not a directory\n"));
}

}  // namespace
}  // namespace qo::commands
