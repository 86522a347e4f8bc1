// qo as a launcher: version, help and completion run without the core
// program (and with it gone), and answer as the whole program does; every
// other command runs in the core, which must be the one built with it; the
// daemon it starts is started through the launcher.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
 protected:
  // A hard link (else a copy) of a built program that the account that runs
  // qo can reach.
  static void Place(const std::string& from, const std::string& to) {
    fs::remove(to);
    std::error_code linked;
    fs::create_hard_link(from, to, linked);
    if (linked) fs::copy_file(from, to);
    ::chmod(to.c_str(), 0755);
  }
  std::string Folder(const std::string& name) {
    std::string dir = bin_.Join(name);
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    return dir;
  }
  // The launcher alone in a folder, or with `core_from` as its core.
  std::string Alone(const std::string& core_from = "") {
    std::string dir = Folder("alone");
    Place(QO_BINARY, dir + "/qo");
    if (!core_from.empty()) Place(core_from, dir + "/qo-core");
    return dir + "/qo";
  }
  // The whole program, run directly.
  std::string Whole() {
    std::string core = Folder("whole") + "/qo-core";
    Place(std::string(QO_BINARY) + "-core", core);
    return core;
  }
  QoResult Run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return RunArgv(AsQoUser(args), {{"HOME", home_.path()}});
  }

  TempDir home_;
  TempDir bin_;
};

// What runs in the launcher, beside the whole program's own answer.
TEST_F(Launcher, VersionHelpAndCompletionNeedNoCore) {
  std::string qo = Alone();
  const std::string core = Whole();
  const std::vector<std::vector<std::string>> lines = {
      {"version"},
      {"--output", "json", "version"},
      {},
      {"--help"},
      {"help", "vault", "secret"},
      {"completion", "bash"},
      {"__complete", "vault", "s"},
      {"__complete", "--output", ""},
      {"version", "extra"},
      // A flag first: the launcher parses the line, and answers what fails
      // to parse and what is not built.
      {"--output", "json", "nosuchcommand"},
      {"--output", "json", "status", "--nosuchflag"},
      {"--output", "json", "vault", "--help"},
      {"--output", "json", "inbox"},
  };
  for (const std::vector<std::string>& args : lines) {
    QoResult alone = Run(qo, args);
    QoResult whole = Run(core, args);
    std::string line = ::testing::PrintToString(args);
    EXPECT_EQ(alone.code, whole.code) << line << alone.err;
    EXPECT_EQ(alone.out, whole.out) << line;
    EXPECT_EQ(alone.err, whole.err) << line;
    EXPECT_THAT(alone.err, Not(HasSubstr("qo-core"))) << line;
  }
}

TEST_F(Launcher, OtherCommandsNeedTheCoreBuiltWithIt) {
  std::string qo = Alone();
  std::string core = fs::path(qo).parent_path() / "qo-core";
  // Any first word but the launcher's own commands goes to the core, before
  // anything is parsed; so does a command that a flag comes before.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"daemon", "status"},
                                             {"nosuchcommand"},
                                             {"vault", "--help"},
                                             {"--output", "json", "daemon", "status"}}) {
    QoResult missing = Run(qo, args);
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "qo: " + core + " is missing: qo runs its commands there; install qo again\n");
  }

  // The test twin's core is another build.
  Alone(std::string(QO_DEVELOP_BINARY) + "-core");
  QoResult foreign = Run(qo, {"daemon", "status"});
  EXPECT_EQ(foreign.code, 1);
  EXPECT_THAT(foreign.err, StartsWith("qo: " + core + " is not the program built with this qo (build "));
  EXPECT_THAT(foreign.err, EndsWith("); install qo again\n"));

  fs::remove(core);
  fs::create_directory(core);
  QoResult folder = Run(qo, {"status"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "qo: " + core + " is not a regular file; install qo again\n");

  // With its own core beside it, the command runs.
  fs::remove(core);
  Alone(std::string(QO_BINARY) + "-core");
  QoResult works = Run(qo, {"daemon", "status"});
  EXPECT_EQ(works.code, 0) << works.err;
  EXPECT_THAT(works.out, StartsWith("The daemon is not running."));
}

// A running daemon's status is answered by the launcher alone, in the very
// words of the whole program.
TEST_F(Launcher, RunningDaemonStatusNeedsNoCore) {
  std::map<std::string, std::string> env = {{"HOME", home_.path()}};
  ASSERT_EQ(RunQo({"daemon", "start"}, env).code, 0);
  std::string qo = Alone();
  const std::string core = Whole();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"daemon", "status"},
                                             {"--output", "json", "daemon", "status"},
                                             {"daemon", "status", "--output", "json"}}) {
    std::string line = ::testing::PrintToString(args);
    // The text names the start time to the minute: the core's answer must
    // match one of the launcher's on either side of it.
    QoResult before = Run(qo, args);
    QoResult whole = Run(core, args);
    QoResult after = Run(qo, args);
    ASSERT_EQ(before.code, 0) << line << before.err;
    EXPECT_EQ(whole.code, 0) << line << whole.err;
    const QoResult& alone = before.out == whole.out ? before : after;
    EXPECT_EQ(alone.out, whole.out) << line;
    EXPECT_EQ(alone.err, whole.err) << line;
    EXPECT_THAT(alone.out, HasSubstr("running")) << line;
  }
  EXPECT_EQ(RunQo({"daemon", "stop"}, env).code, 0);
  // Without a daemon, the core answers.
  QoResult stopped = Run(qo, {"daemon", "status"});
  EXPECT_EQ(stopped.code, 1);
  EXPECT_THAT(stopped.err, HasSubstr("qo-core is missing"));
}

// The daemon that a command starts is started as the launcher, and runs in
// the core under the same process.
TEST_F(Launcher, TheDaemonStartsThroughTheLauncher) {
  QoResult start = RunQo({"daemon", "start"}, {{"HOME", home_.path()}});
  ASSERT_EQ(start.code, 0) << start.err;
  std::string pid = std::regex_replace(start.out, std::regex("[^0-9]"), "");
  ASSERT_FALSE(pid.empty()) << start.out;
  std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  EXPECT_THAT(argv0, EndsWith("/qo"));
  EXPECT_THAT(fs::read_symlink("/proc/" + pid + "/exe").string(), EndsWith("/qo-core"));
  EXPECT_EQ(RunQo({"daemon", "stop"}, {{"HOME", home_.path()}}).code, 0);

  // A core copied without its launcher starts the daemon as itself.
  std::string core = Whole();
  QoResult alone = Run(core, {"daemon", "start"});
  ASSERT_EQ(alone.code, 0) << alone.err;
  pid = std::regex_replace(alone.out, std::regex("[^0-9]"), "");
  cmdline = ReadFile("/proc/" + pid + "/cmdline");
  EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), core);
  EXPECT_EQ(Run(core, {"daemon", "stop"}).code, 0);
}

}  // namespace
}  // namespace qo::testing
