#include "platform/exec.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"

namespace qo::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qo-exec-XXXXXX");
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteScript(const fs::path& path, const std::string& body, int mode) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), mode);
}

TEST(LookInTest, SkipsWhatIsNotAnExecutableFile) {
  TempDir tmp;
  fs::path plain = tmp.path() / "plain", folder = tmp.path() / "folder",
           good = tmp.path() / "good";
  fs::create_directories(plain);
  fs::create_directories(folder / "tool");
  fs::create_directories(good);
  WriteScript(plain / "tool", "exit 0", 0644);
  WriteScript(good / "tool", "exit 0", 0755);
  std::string list =
      plain.string() + ":" + folder.string() + ":" + good.string();

  Result<std::string> found = LookIn(list, "tool");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, (good / "tool").string());
}

TEST(LookInTest, MissingEverywhereNamesTheListUnchanged) {
  TempDir tmp;
  // Relative and empty entries are never searched, and still shown.
  std::string list = tmp.path().string() + "::relative:/nonexistent/qo";
  Result<std::string> found = LookIn(list, "tool");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "tool is not in " + list);
  const NotInPath* payload = As<NotInPath>(found.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->name, "tool");
  EXPECT_EQ(payload->list, list);
}

TEST(LookInTest, RemembersTheFirstFolderThatCouldNotBeSearched) {
  TempDir tmp;
  fs::path looped = tmp.path() / "looped", good = tmp.path() / "good",
           empty = tmp.path() / "empty";
  fs::create_directories(looped);
  fs::create_directories(empty);
  fs::create_directories(good);
  // A link to itself: the lookup fails for another reason than absence.
  fs::create_symlink("tool", looped / "tool");
  std::string list =
      empty.string() + ":" + looped.string() + ":" + empty.string();
  Result<std::string> found = LookIn(list, "tool");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "looking for tool: stat " +
                                      (looped / "tool").string() +
                                      ": too many levels of symbolic links");
  EXPECT_EQ(As<NotInPath>(found.error()), nullptr);

  // A match further on still wins.
  WriteScript(good / "tool", "exit 0", 0700);
  Result<std::string> later = LookIn(list + ":" + good.string(), "tool");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(*later, (good / "tool").string());
}

TEST(LookPathTest, NameWithSlashIsThePathItself) {
  TempDir tmp;
  WriteScript(tmp.path() / "tool", "exit 0", 0755);
  Result<std::string> found = LookPath((tmp.path() / "tool").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (tmp.path() / "tool").string());
  EXPECT_FALSE(LookPath((tmp.path() / "none").string()));
}

TEST(ExecRunnerTest, SucceedsQuietly) {
  ExecRunner runner(false);
  Status status = runner.Run(Context(), "sh", {"-c", "echo fine"});
  EXPECT_TRUE(status) << status.error().Text();
}

TEST(ExecRunnerTest, FailureIsOneLineWithTheTrimmedOutput) {
  for (bool root : {false, true}) {
    ExecRunner runner(root);
    Status status =
        runner.Run(Context(), "sh", {"-c", "echo out; echo err >&2; exit 3"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(),
              "sh -c echo out; echo err >&2; exit 3: exit status 3: out\nerr");
  }
}

TEST(ExecRunnerTest, RootRunsWithTheFixedPath) {
  ExecRunner runner(true);
  Status status = runner.Run(
      Context(), "sh",
      {"-c",
       "echo \"$PATH\"; test \"$PATH\" = /usr/sbin:/usr/bin:/sbin:/bin "
       "&& exit 9"});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(), HasSubstr("exit status 9"));

  Result<std::string> missing_error =
      LookIn("/usr/sbin:/usr/bin:/sbin:/bin", "qo-no-such-tool");
  Status missing = runner.Run(Context(), "qo-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), missing_error.error().Text());
}

TEST(ExecRunnerTest, MissingToolWithoutRoot) {
  ExecRunner runner(false);
  Status status = runner.Run(Context(), "/nonexistent/qo-tool", {"a", "b"});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Text(),
              HasSubstr("/nonexistent/qo-tool a b: looking for"));
}

TEST(ExecRunnerTest, ChildInheritsNoOtherDescriptor) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  ExecRunner runner(false);
  Status status =
      runner.Run(Context(), "sh",
                 {"-c", "ls /proc/self/fd; test -e /proc/self/fd/" +
                            std::to_string(fd) + " && exit 4; exit 0"});
  close(fd);
  EXPECT_TRUE(status) << status.error().Text();
}

TEST(ExecRunnerTest, StandardInputIsEmpty) {
  ExecRunner runner(false);
  Status status =
      runner.Run(Context(), "sh", {"-c", "if read line; then exit 5; fi"});
  EXPECT_TRUE(status) << status.error().Text();
}

TEST(ExecRunnerTest, EndedContextKillsTheCommandAndWhatItStarted) {
  TempDir tmp;
  fs::path marker = tmp.path() / "started";
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&cancel, &marker] {
    while (!fs::exists(marker)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  ExecRunner runner(false);
  // The grandchild holds the output pipe open; the kill reaches it too.
  std::string script = "sleep 30 & touch " + marker.string() + "; sleep 30";
  Status status = runner.Run(ctx, "sh", {"-c", script});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "sh -c " + script + ": signal: killed: ");
  EXPECT_TRUE(Is(status.error(), kErrCanceled));
}

TEST(ExecRunnerTest, AlreadyEndedContextRunsNothing) {
  TempDir tmp;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  fs::path marker = tmp.path() / "ran";
  ExecRunner runner(false);
  Status status = runner.Run(ctx, "sh", {"-c", "touch " + marker.string()});
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), kErrCanceled));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ExecRunnerTest, DoesNotWaitForWhatItLeftRunning) {
  TempDir tmp;
  fs::path pid_file = tmp.path() / "pid";
  ExecRunner runner(false);
  // The background job still holds the output pipe after sh has ended.
  std::string script =
      "echo started; sleep 30 & echo $! > " + pid_file.string() + "; exit 2";
  Status status = runner.Run(Context(), "sh", {"-c", script});
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) kill(pid, SIGKILL);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(),
            "sh -c " + script + ": exit status 2: started");
}

}  // namespace
}  // namespace qo::platform

namespace qo::platform {
namespace {

TEST(OutputTest, KeepsStandardOutputApartFromTheErrorStream) {
  Result<std::string> out =
      Output(Context(), "sh", {"-c", "echo token; echo noise >&2"});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "token\n");

  Result<std::string> failed =
      Output(Context(), "sh", {"-c", "echo partial; echo '  why  ' >&2; exit 4"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exit status 4");
  const ExitError* exit = As<ExitError>(failed.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->stderr_text, "  why  \n");

  // A program that outlives the context is killed, and the end is the
  // context's.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  Result<std::string> killed = Output(ctx, "sh", {"-c", "sleep 30"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().Text(), "signal: killed");
  EXPECT_TRUE(Is(killed.error(), kErrDeadlineExceeded));

  Result<std::string> missing = Output(Context(), "qo-no-such-tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(As<ExitError>(missing.error()), nullptr);
}

}  // namespace
}  // namespace qo::platform
