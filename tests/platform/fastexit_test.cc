// The exit that leaves the unmapping of memory to a helper: the status
// reaches the parent, no descriptor outlives the process, and the helper
// ends on its own.
#include "platform/fastexit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qo::platform {
namespace {

// What the middle process saw, as its exit code.
enum Seen : int {
  kAllWell = 0,
  kWrongStatus = 10,
  kPipeHeld = 11,
  kHelperLingers = 12,
  kSetupFailed = 13,
};

// Waits for the helper, which the middle process adopts as a subreaper;
// true when it was reaped within five seconds.
bool HelperEnds() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
    if (pid > 0) return true;
    if (pid < 0) return false;  // no child at all: none was left
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The middle process: adopts orphans, runs a child that holds the write end
// of a pipe (as a command holds its standard output) and ends by FastExit,
// then checks the status, the pipe and the helper.
int Middle(int code) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kSetupFailed;
  int out[2];
  if (::pipe(out) != 0) return kSetupFailed;
  pid_t child = ::fork();
  if (child < 0) return kSetupFailed;
  if (child == 0) {
    ::close(out[0]);
    // A second thread, as a command has one, must not change the outcome.
    std::thread([] { ::pause(); }).detach();
    FastExit(code);
  }
  ::close(out[1]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return kSetupFailed;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != code) return kWrongStatus;
  // The child is gone, so the pipe reads its end at once unless the helper
  // kept a copy of the write end.
  pollfd p{out[0], POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return kPipeHeld;
  char byte;
  if (::read(out[0], &byte, 1) != 0) return kPipeHeld;
  if (!HelperEnds()) return kHelperLingers;
  return kAllWell;
}

TEST(FastExitTest, TheStatusArrivesAndNothingOutlivesTheProcess) {
  for (int code : {0, 3, 77}) {
    pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) ::_exit(Middle(code));
    int status = 0;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kAllWell) << "exit code " << code;
  }
}

}  // namespace
}  // namespace qo::platform
