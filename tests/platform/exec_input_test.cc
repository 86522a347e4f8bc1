#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/context.h"
#include "platform/exec.h"

namespace qo::platform {
namespace {

using ::testing::HasSubstr;

Status Sh(std::string_view script, std::string_view input, std::string* output,
          const std::vector<std::string>& env = {}, const Context& ctx = Context::Background()) {
  return RunInput(ctx, "/bin/sh", {"sh", "-c", std::string(script)}, input, env, output);
}

TEST(RunInputTest, InputOutputAndEnvironment) {
  std::string out;
  ASSERT_TRUE(Sh("cat; echo err >&2", "the input", &out));
  EXPECT_EQ(out, "the inputerr\n");
  // An extra entry comes after the inherited ones and wins.
  ::setenv("QO_RUN_INPUT", "inherited", 1);
  ASSERT_TRUE(Sh("printf %s \"$QO_RUN_INPUT\"", "", &out, {"QO_RUN_INPUT=extra"}));
  EXPECT_EQ(out, "extra");
  // Empty input is the null device.
  ASSERT_TRUE(Sh("wc -c", "", &out));
  EXPECT_THAT(out, HasSubstr("0"));
}

TEST(RunInputTest, LargeInputBothWaysAndOutputCap) {
  // More than a pipe holds in each direction: written while read.
  std::string input(3 << 20, 'x');
  std::string out;
  ASSERT_TRUE(Sh("cat", input, &out));
  EXPECT_EQ(out.size(), size_t{1} << 20);
}

TEST(RunInputTest, AChildThatDoesNotReadEndsNormally) {
  std::string input(4 << 20, 'y');
  std::string out;
  Status run = Sh("echo gone; exit 3", input, &out);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Text(), "exit status 3");
  ASSERT_NE(As<ExitStatus>(run.error()), nullptr);
  EXPECT_EQ(As<ExitStatus>(run.error())->code, 3);
  EXPECT_EQ(out, "gone\n");
}

TEST(RunInputTest, NoDescriptorOfOursIsInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(fd, 3);
  std::string out;
  ASSERT_TRUE(Sh(fmt::format("[ -e /proc/self/fd/{} ] && echo open || echo closed", fd), "",
                 &out));
  EXPECT_EQ(out, "closed\n");
  ::close(fd);
}

TEST(RunInputTest, KilledWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  std::string out;
  Status run = Sh("sleep 30", "", &out, {}, ctx);
  stopper.join();
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().Text(), HasSubstr("signal: killed"));
}

}  // namespace
}  // namespace qo::platform
