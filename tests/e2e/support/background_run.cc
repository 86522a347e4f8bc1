#include "background_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace qo::testing {

BackgroundRun::BackgroundRun(const std::vector<std::string>& argv_in,
                             std::vector<std::string> env) {
  std::vector<std::string> argv_s = argv_in;
  std::vector<char*> argv = ExecArray(argv_s);
  std::vector<char*> envp = ExecArray(env);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("spawn failed");
  }
  pid_ = pid;
  out_reader_ = std::thread([this, fd = out_pipe[0]] { ReadLoop(fd, out_, out_closed_); });
  err_reader_ = std::thread([this, fd = err_pipe[0]] { ReadLoop(fd, err_, err_closed_); });
}

std::unique_ptr<BackgroundRun> BackgroundRun::Develop(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {QoDevelopBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<BackgroundRun>(AsQoUser(std::move(argv)), ProgramEnvironment(env));
}

BackgroundRun::~BackgroundRun() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void BackgroundRun::ReadLoop(int fd, std::string& into, bool& closed) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    into.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  closed = true;
  changed_.notify_all();
}

void BackgroundRun::Signal(int signo) const {
  if (!reaped_) kill(pid_, signo);
}

bool BackgroundRun::WaitForErr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  size_t found = std::string::npos;
  changed_.wait_for(lock, timeout, [&] {
    found = err_.find(text, mark_);
    return found != std::string::npos || err_closed_;
  });
  if (found == std::string::npos) found = err_.find(text, mark_);
  if (found == std::string::npos) return false;
  mark_ = found + text.size();
  return true;
}

int BackgroundRun::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return code_;
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      code_ = -1;
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  return code_;
}

std::string BackgroundRun::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string BackgroundRun::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

QoResult BackgroundRun::Result(std::chrono::milliseconds timeout) {
  QoResult result;
  result.code = Wait(timeout);
  result.out = Out();
  result.err = Err();
  return result;
}

QoResult RunRawEnvironment(const std::vector<std::string>& argv,
                           std::vector<std::string> env) {
  BackgroundRun run(argv, std::move(env));
  return run.Result();
}

}  // namespace qo::testing
