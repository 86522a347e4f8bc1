#include "aws_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace qo::testing::awscli {
namespace {

// A port nothing listens on: a proxy there refuses every connection.
constexpr const char* kDeadProxy = "http://127.0.0.1:9";

}  // namespace

std::vector<std::string> Command(const Options& options, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + options.home,
                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TZ=UTC",
                                   "AWS_EC2_METADATA_DISABLED=true", "AWS_PAGER=",
                                   std::string("HTTPS_PROXY=") + kDeadProxy,
                                   std::string("HTTP_PROXY=") + kDeadProxy,
                                   "NO_PROXY=127.0.0.1,localhost"};
  // A credential process the CLI runs may be a sanitizer build.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
  }
  argv.insert(argv.end(), options.env.begin(), options.env.end());
  argv.push_back(kProgram);
  argv.insert(argv.end(), args.begin(), args.end());
  return options.as_user ? options.as_user(std::move(argv)) : argv;
}

Result Run(const Options& options, const std::vector<std::string>& args) {
  std::vector<std::string> argv = Command(options, args);
  std::vector<char*> ptrs;
  for (std::string& s : argv) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  Result result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(ptrs[0], ptrs.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
  return result;
}

}  // namespace qo::testing::awscli
