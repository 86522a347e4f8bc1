// Harness for the constant-time checks: a test program re-runs itself
// under valgrind's memcheck with a mode in an environment variable; the
// child marks its secrets undefined, so any branch or memory index that
// depends on them is reported as a use of an uninitialised value, and
// memcheck's error exit status fails the test.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define QO_CTIME_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QO_CTIME_UNDER_ASAN 1
#endif
#endif

namespace qo::consttime {

// The exit status memcheck gives when it reports an error.
constexpr int kMemcheckError = 42;

// Runs run(mode) and exits, before main, when the variable env is set:
// the child side of RunUnderValgrind. Initialise a namespace-scope
// constant with it.
inline bool RunChildIfAsked(const char* env, int (*run)(const char* mode)) {
  const char* mode = std::getenv(env);
  if (mode != nullptr) std::_Exit(run(mode));
  return false;
}

// Runs this program again under memcheck with env=mode and returns its
// exit status, or -1 when it could not run.
inline int RunUnderValgrind(const char* env, const std::string& mode) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string cmd = std::string(env) + "=" + mode +
                          " valgrind --tool=memcheck --error-exitcode=" +
                          std::to_string(kMemcheckError) + " --quiet " + self +
                          " > /dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Skips the checks where they cannot run: in a sanitizer build, or
// without valgrind.
class ConstantTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef QO_CTIME_UNDER_ASAN
    GTEST_SKIP() << "valgrind cannot run an AddressSanitizer build";
#endif
    if (std::system("valgrind --version > /dev/null 2>&1") != 0) {
      GTEST_SKIP() << "valgrind not found";
    }
  }
};

}  // namespace qo::consttime
