// The start and wait of a command run in the foreground beside qo, with and
// without a pidfd.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include "platform/exec.h"

extern char** environ;

namespace qo::platform {
namespace {

std::vector<std::string> Sh(const std::string& script) { return {"sh", "-c", script}; }

TEST(ForegroundChildTest, ItsCodeIsTheStatusOr128PlusTheSignal) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                        Case{"kill -TERM $$", 143}, Case{"kill -KILL $$", 137}}) {
    auto child = StartChild("/bin/sh", Sh(c.script), {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(child) << child.error().Text();
    Result<int> code = (*child)->Wait();
    ASSERT_TRUE(code) << code.error().Text();
    EXPECT_EQ(*code, c.code) << c.script;
    // Reaped: a further signal goes nowhere.
    EXPECT_TRUE((*child)->Signal(SIGTERM));
  }
  auto missing = StartChild("/nonexistent/prog", {"prog"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "starting /nonexistent/prog: no such file or directory");
}

TEST(ForegroundChildTest, WithoutAPidfdItIsSignalledAndReapedOnce) {
  std::vector<std::string> args = {"sleep", "30"};
  std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv.data(), environ), 0);
  ForegroundChild child(pid, -1);
  EXPECT_TRUE(child.Signal(SIGTERM));
  Result<int> code = child.Wait();
  ASSERT_TRUE(code) << code.error().Text();
  EXPECT_EQ(*code, 143);
  EXPECT_TRUE(child.Signal(SIGTERM));
}

}  // namespace
}  // namespace qo::platform
