#include "frame/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "base/clock.h"
#include "base/io.h"

namespace qo::logging {
namespace {

using namespace std::chrono_literals;

// Sets TZ for the test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LevelForTest, VerboseQuietDefault) {
  EXPECT_EQ(LevelFor(true, false), Level::kDebug);
  EXPECT_EQ(LevelFor(false, true), Level::kError);
  EXPECT_EQ(LevelFor(false, false), Level::kInfo);
}

TEST(LoggerTest, LevelFiltersEntries) {
  struct Case {
    bool verbose, quiet;
    std::string want;
  };
  for (const Case& c : {
           Case{false, false, "INFO\ti\nWARN\tw\nERROR\te\n"},
           Case{false, true, "ERROR\te\n"},
           Case{true, false, "DEBUG\td\nINFO\ti\nWARN\tw\nERROR\te\n"},
       }) {
    auto out = std::make_shared<StringWriter>();
    auto log = NewCLI(out, LevelFor(c.verbose, c.quiet));
    log->Debug("d");
    log->Info("i");
    log->Warn("w");
    log->Error("e");
    EXPECT_EQ(out->str(), c.want) << c.verbose << c.quiet;
    EXPECT_EQ(log->Enabled(Level::kDebug), c.verbose);
  }
}

// Protobuf's own log lines go to qo's logger at debug level, never straight
// to standard error.
TEST(LoggerTest, ProtobufMessagesGoToTheRoutedLogger) {
  // What protobuf writes to standard error itself shows up in this pipe.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int saved = ::dup(2);
  ::dup2(fds[1], 2);
  RouteProtobufLogs();
  auto quiet_out = std::make_shared<StringWriter>();
  RouteLibraryLogs(NewCLI(quiet_out, Level::kInfo));
  GOOGLE_LOG(ERROR) << "not shown";
  auto out = std::make_shared<StringWriter>();
  RouteLibraryLogs(NewCLI(out, Level::kDebug));
  GOOGLE_LOG(WARNING) << "a library's warning";
  RouteLibraryLogs(nullptr);
  GOOGLE_LOG(ERROR) << "dropped";
  ::dup2(saved, 2);
  ::close(saved);
  char buffer[4096];
  ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_LE(n, 0) << std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(quiet_out->str(), "");
  EXPECT_EQ(out->str().rfind("DEBUG\tprotobuf: a library's warning\t", 0), 0u)
      << out->str();
}

TEST(LoggerTest, LineLayoutWithFields) {
  auto out = std::make_shared<StringWriter>();
  auto log = NewCLI(out, Level::kDebug);
  log->Info("daemon started");
  log->Warn("reload failed",
            {{"key", "value"},
             {"took", Duration(1500ms)},
             {"count", 3},
             {"ok", false},
             {"error", Error::New("opening the pipe: denied")}});
  EXPECT_EQ(out->str(),
            "INFO\tdaemon started\n"
            "WARN\treload failed\t{\"key\": \"value\", \"took\": \"1.5s\", "
            "\"count\": 3, \"ok\": false, \"error\": \"opening the pipe: "
            "denied\"}\n");
}

TEST(LoggerTest, OutsideTextCannotBreakTheLineOrDriveTheTerminal) {
  auto out = std::make_shared<StringWriter>();
  auto log = NewCLI(out, Level::kInfo);
  log->Info("vault\tname\nx\x1b[2J",
            {{"name", "a\nb\x1b]0;t\x07\u009b1m\u202e\x7f"}});
  EXPECT_EQ(out->str(),
            "INFO\tvault name x\t{\"name\": "
            "\"a\\nb\\u001b]0;t\\u0007\\u009b1m\\u202e\\u007f\"}\n");
}

TEST(LoggerTest, DaemonTimeStamp) {
  // 2026-12-21T04:48:09.123456789Z
  Time t = std::chrono::sys_days{std::chrono::year{2026} /
                                 std::chrono::December / 21} +
           4h + 48min + 9s + 123456789ns;
  FakeClock clock(t);
  struct Case {
    const char* tz;
    std::string stamp;
  };
  for (const Case& c : {
           Case{"CET-1CEST,M3.5.0,M10.5.0/3", "2026-12-21T05:48:09.123+0100"},
           Case{"UTC0", "2026-12-21T04:48:09.123Z"},
           Case{"NST+3:30", "2026-12-21T01:18:09.123-0330"},
       }) {
    ScopedTZ tz(c.tz);
    auto out = std::make_shared<StringWriter>();
    auto log = NewDaemon(out, Level::kInfo, clock);
    log->Info("serving", {{"pipe", "/run/qo.sock"}});
    log->Debug("dropped");
    EXPECT_EQ(out->str(),
              c.stamp + "\tINFO\tserving\t{\"pipe\": \"/run/qo.sock\"}\n")
        << c.tz;
  }
}

TEST(LoggerTest, DiscardWritesNothing) {
  auto log = Discard();
  EXPECT_FALSE(log->Enabled(Level::kError));
  log->Error("nothing");
  log->Sync();
}

TEST(LoggerTest, SyncOnFileAndOnOtherWriters) {
  char dir[] = "/tmp/qo_logging_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/daemon.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  auto log = NewCLI(std::make_shared<FdWriter>(fd), Level::kInfo);
  log->Info("one");
  log->Sync();
  ::close(fd);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  auto piped = NewCLI(std::make_shared<FdWriter>(pipe_fds[1]), Level::kInfo);
  piped->Info("two");
  piped->Sync();  // not a regular file: nothing to do
  char buf[16] = {};
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), 9);
  EXPECT_STREQ(buf, "INFO\ttwo\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);

  NewCLI(std::make_shared<StringWriter>(), Level::kInfo)->Sync();

  fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdReader reader(fd);
  EXPECT_EQ(ReadAll(reader).value(), "INFO\tone\n");
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace qo::logging
