#include "pty_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "qo_run.h"

namespace qo::testing {

namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("writing to the terminal failed");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

PtyRun::PtyRun(const std::vector<std::string>& argv_in,
               const std::map<std::string, std::string>& env, PtyOptions options) {
  // Everything the child needs is made before the fork: the child of a
  // threaded program may only make async-signal-safe calls.
  std::vector<std::string> argv_s = AsQoUser(argv_in);
  std::vector<char*> argv = ExecArray(argv_s);
  std::vector<std::string> env_s = ProgramEnvironment(env);
  std::vector<char*> envp = ExecArray(env_s);

  int out_pipe[2] = {-1, -1};
  if (options.stdout_to_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  struct winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  // The terminal's settings are those of a fresh one, set before the
  // program starts, so that even input typed ahead is not echoed.
  struct termios settings{};
  {
    int m = -1, s = -1;
    if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    int got = tcgetattr(s, &settings);
    close(m);
    close(s);
    if (got != 0) throw std::runtime_error("tcgetattr failed");
  }
  if (!options.echo) settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  pid_t pid = forkpty(&master_, nullptr, &settings, &size);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (out_pipe[1] >= 0) dup2(out_pipe[1], 1);
    close_range(3, ~0U, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  pid_ = pid;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  if (out_pipe[1] >= 0) {
    close(out_pipe[1]);
    pipe_ = out_pipe[0];
    pipe_reader_ = std::thread([this] { ReadLoop(pipe_, piped_); });
  }
  screen_reader_ = std::thread([this] { ReadLoop(master_, screen_); });
}

std::unique_ptr<PtyRun> PtyRun::Develop(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env,
                                        PtyOptions options) {
  std::vector<std::string> argv = {QoDevelopBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<PtyRun>(argv, env, options);
}

PtyRun::~PtyRun() {
  if (pid_ > 0 && code_ < 0 && !stop_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Finish();
}

// Reads until the other side is closed everywhere, or, once the program has
// ended, until nothing more is there (a process the program started may
// still hold the terminal).
void PtyRun::ReadLoop(int fd, std::string& into) {
  const bool screen = fd == master_;
  char buffer[4096];
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stop_;
    }
    struct pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    int r = poll(&p, 1, stopping ? 0 : 50);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (stopping) break;
      continue;
    }
    if (r < 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    for (ssize_t i = 0; i < n; ++i) {
      if (screen && buffer[i] == '\r') continue;
      into.push_back(buffer[i]);
    }
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  if (screen) ended_ = true;
  changed_.notify_all();
}

bool PtyRun::WaitFor(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t found = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    found = screen_.find(text, mark_);
    return found != std::string::npos || ended_;
  });
  if (found == std::string::npos) found = screen_.find(text, mark_);
  if (found == std::string::npos) return false;
  mark_ = found + text.size();
  return true;
}

void PtyRun::Type(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  WriteAll(master_, bytes);
}

void PtyRun::TypeEndOfInput() {
  struct termios t{};
  char eof = 4;
  if (tcgetattr(master_, &t) == 0 && t.c_cc[VEOF] != 0) eof = static_cast<char>(t.c_cc[VEOF]);
  WriteAll(master_, std::string_view(&eof, 1));
}

void PtyRun::TypeInterrupt() {
  struct termios t{};
  char intr = 3;
  if (tcgetattr(master_, &t) == 0 && t.c_cc[VINTR] != 0) intr = static_cast<char>(t.c_cc[VINTR]);
  WriteAll(master_, std::string_view(&intr, 1));
}

pid_t PtyRun::pid() const { return pid_; }

std::string PtyRun::Screen() const {
  std::lock_guard lock(mu_);
  return screen_;
}

std::string PtyRun::PipedOut() const {
  std::lock_guard lock(mu_);
  return piped_;
}

int PtyRun::Wait(std::chrono::milliseconds timeout) {
  if (code_ >= 0 || stop_) return code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (got < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      code_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Finish();
  return code_;
}

void PtyRun::Finish() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  if (screen_reader_.joinable()) screen_reader_.join();
  if (pipe_reader_.joinable()) pipe_reader_.join();
  if (master_ >= 0) close(master_);
  if (pipe_ >= 0) close(pipe_);
  master_ = pipe_ = -1;
}

}  // namespace qo::testing
