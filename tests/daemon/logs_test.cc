// The daemon log's last lines and following what is appended to it.
#include "daemon/logs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"

namespace qo::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Last(std::string text, size_t n) {
  StringReader reader(std::move(text));
  return LastLines(reader, n);
}

TEST(LastLinesTest, WindowsAndLineEnds) {
  EXPECT_THAT(Last("a\nb\nc\nd\n", 0), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Last("a\nb\nc\nd\n", 3), ElementsAre("b", "c", "d"));
  EXPECT_THAT(Last("a\nb", 5), ElementsAre("a", "b"));  // no final newline
  EXPECT_THAT(Last("a\r\nb\r\n", 0), ElementsAre("a", "b"));
  EXPECT_THAT(Last("a\n\nb\n", 0), ElementsAre("a", "", "b"));
  EXPECT_THAT(Last("", 0), IsEmpty());
}

TEST(LastLinesTest, AnOverlongLineIsCutAndReadingGoesOn) {
  std::string text = "first\n" + std::string(kMaxLogLine + 10, 'x') +
                     "\nafter\n" + std::string(kMaxLogLine - 1, 'y') + "\n";
  std::vector<std::string> lines = Last(text, 0);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], std::string(kMaxLogLine - 1, 'x'));
  EXPECT_EQ(lines[2], "after");
  // A line of exactly the limit, its newline included, stays whole.
  EXPECT_EQ(lines[3], std::string(kMaxLogLine - 1, 'y'));
}

class Collect : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return Ok();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

bool WaitFor(Collect& out, const std::string& want) {
  for (int i = 0; i < 400; ++i) {
    if (out.text() == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(FollowFileTest, CopiesNewLinesCleanedAndRereadsAfterTruncation) {
  std::string dir = std::filesystem::temp_directory_path() / "qo-logs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string path = dir + "/daemon.log";
  std::ofstream(path) << "old line\n";
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), 9);

  auto [ctx, cancel] = WithCancel(Context());
  Collect out;
  Status result;
  std::thread follower([&, ctx = ctx] {
    result = FollowFile(ctx, fd, out, std::chrono::milliseconds(20));
  });
  {
    std::ofstream log(path, std::ios::app);
    log << "new \x1b[31mred\x1b[0m line\npart";
  }
  EXPECT_TRUE(WaitFor(out, "new red line\n")) << out.text();
  {
    std::ofstream log(path, std::ios::app);
    log << "ial\n";
  }
  EXPECT_TRUE(WaitFor(out, "new red line\npartial\n")) << out.text();
  // Truncated in place and written again: read from the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { std::ofstream log(path, std::ios::trunc); log << "x\n"; }
  EXPECT_TRUE(WaitFor(out, "new red line\npartial\nx\n")) << out.text();
  cancel();
  follower.join();
  EXPECT_TRUE(result) << result.error().Text();
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qo::daemon
