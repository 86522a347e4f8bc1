#include "frame/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <random>

#include "base/clock.h"
#include "frame/browser.h"
#include "frame/version.h"

namespace qo::frame {
namespace {

std::string GetEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::string ProcessorName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The home folder of the account with user id 0, or empty. Looked up once
// per process: each command asks for its paths more than once, and a lookup
// reads the account database.
std::string RootHomeFolder() {
  static const std::string* const home = [] {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(0, &pw, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr) {
      return new std::string();
    }
    return new std::string(found->pw_dir);
  }();
  return *home;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Duration Jitter(Duration limit) {
  static std::mutex mu;
  static std::mt19937_64 source{std::random_device{}()};
  if (limit <= Duration::zero()) return Duration::zero();
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int64_t> pick(0, limit.count() - 1);
  return Duration(pick(source));
}

// The write end of the pipe that the signal handler writes the signal's
// number to (a handler may only do async-signal-safe work).
std::atomic<int> g_signal_pipe{-1};

void OnSignal(int signo) {
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(fd, &byte, 1);
  }
}

std::function<void()> CatchSignals(std::vector<int> signals,
                                   std::function<void(int)> on_signal) {
  struct State {
    int pipe[2] = {-1, -1};
    std::vector<std::pair<int, struct sigaction>> old;
    std::mutex mu;
    bool restored = false;
    std::thread reader;

    void Restore() {
      std::lock_guard lock(mu);
      if (restored) return;
      restored = true;
      for (const auto& [signo, action] : old) sigaction(signo, &action, nullptr);
    }
  };
  auto state = std::make_shared<State>();
  if (::pipe2(state->pipe, O_CLOEXEC) != 0) return [] {};
  g_signal_pipe.store(state->pipe[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : signals) {
    struct sigaction previous {};
    sigaction(signo, &action, &previous);
    state->old.emplace_back(signo, previous);
  }
  state->reader = std::thread([state, on_signal = std::move(on_signal)] {
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(state->pipe[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && byte != 0) {
      // One signal only: a further one gets the default handling.
      state->Restore();
      on_signal(byte);
    }
  });
  return [state] {
    state->Restore();
    g_signal_pipe.store(-1);
    unsigned char stop = 0;
    (void)!::write(state->pipe[1], &stop, 1);
    if (state->reader.joinable()) {
      if (state->reader.get_id() == std::this_thread::get_id()) {
        state->reader.detach();
      } else {
        state->reader.join();
      }
    }
    ::close(state->pipe[0]);
    ::close(state->pipe[1]);
  };
}

// The relay's handler: the signal's number and whether the kernel raised it
// for the terminal, in one write (atomic on a pipe).
void OnRelayedSignal(int signo, siginfo_t* info, void*) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char bytes[2] = {static_cast<unsigned char>(signo),
                              static_cast<unsigned char>(
                                  info != nullptr && info->si_code == SI_KERNEL)};
    (void)!::write(fd, bytes, sizeof bytes);
  }
  errno = saved;
}

class PipeRelay : public SignalRelay {
 public:
  PipeRelay(int read_fd, int write_fd,
            std::vector<std::pair<int, struct sigaction>> old)
      : read_fd_(read_fd), write_fd_(write_fd), old_(std::move(old)) {}
  ~PipeRelay() override {
    Stop();
    ::close(read_fd_);
    ::close(write_fd_);
  }
  int WaitFd() const override { return read_fd_; }
  std::optional<TakenSignal> Take() override {
    unsigned char bytes[2];
    ssize_t n;
    do {
      n = ::read(read_fd_, bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
    if (n != 2) return std::nullopt;
    return TakenSignal{bytes[0], bytes[1] != 0};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& [signo, action] : old_) sigaction(signo, &action, nullptr);
    int mine = write_fd_;
    g_signal_pipe.compare_exchange_strong(mine, -1);
  }

 private:
  int read_fd_;
  int write_fd_;
  std::vector<std::pair<int, struct sigaction>> old_;
  std::mutex mu_;
  bool stopped_ = false;
};

std::unique_ptr<SignalRelay> RelaySignals(const std::vector<int>& signals) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // One pipe slot: the waiting frame's catcher must be stopped by now.
  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, fds[1])) {
#ifndef NDEBUG
    std::abort();
#endif
    g_signal_pipe.store(fds[1]);
  }
  std::vector<std::pair<int, struct sigaction>> old;
  struct sigaction action {};
  action.sa_sigaction = OnRelayedSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signo : signals) {
    struct sigaction previous {};
    if (sigaction(signo, nullptr, &previous) != 0) continue;
    // An ignored signal stays ignored, so that the child inherits that.
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
      continue;
    }
    if (sigaction(signo, &action, nullptr) == 0) old.emplace_back(signo, previous);
  }
  return std::make_unique<PipeRelay>(fds[0], fds[1], std::move(old));
}

std::function<void()> NotifySignals(std::function<void(int)> on_signal) {
  return CatchSignals({SIGINT, SIGTERM}, std::move(on_signal));
}

std::function<void()> NotifyDaemonSignals(std::function<void(int)> on_signal) {
  return CatchSignals({SIGINT, SIGTERM, SIGHUP}, std::move(on_signal));
}

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

namespace {

std::function<std::shared_ptr<const install::PkgHost>()>& RealPkgHostMaker() {
  static auto* make =
      new std::function<std::shared_ptr<const install::PkgHost>()>();
  return *make;
}

}  // namespace

static std::function<std::shared_ptr<const install::MSIHost>(
    std::shared_ptr<platform::Runner>)>&
RealMSIHostMaker() {
  static auto* make = new std::function<std::shared_ptr<const install::MSIHost>(
      std::shared_ptr<platform::Runner>)>();
  return *make;
}

void SetRealMSIHost(std::function<std::shared_ptr<const install::MSIHost>(
                        std::shared_ptr<platform::Runner>)>
                        make) {
  RealMSIHostMaker() = std::move(make);
}

void SetRealPkgHost(
    std::function<std::shared_ptr<const install::PkgHost>()> make) {
  RealPkgHostMaker() = std::move(make);
}

FormHook& RealForm() {
  static auto* form = new FormHook();
  return *form;
}

void SetRealForm(FormHook form) { RealForm() = std::move(form); }

namespace {
std::string& LauncherSuffix() {
  static auto* suffix = new std::string();
  return *suffix;
}
}  // namespace

void SetLauncherSuffix(std::string_view suffix) { LauncherSuffix() = suffix; }

System RealSystem() {
  System sys;
  sys.out = std::make_shared<FdWriter>(STDOUT_FILENO);
  sys.err = std::make_shared<FdWriter>(STDERR_FILENO);
  sys.in = std::make_shared<FdReader>(STDIN_FILENO);
  sys.goos = "linux";
  sys.goarch = ProcessorName();
  sys.getenv = GetEnv;
  sys.home = []() -> Result<std::string> {
    std::string home = GetEnv("HOME");
    if (home.empty()) return Failf("$HOME is not defined");
    return home;
  };
  sys.root = "/";
  sys.uid = static_cast<int>(::getuid());
  sys.admin = ::geteuid() == 0;
  sys.short_path = [](std::string_view path) { return std::string(path); };
  sys.desktop_session = [] { return false; };
  // The Linux packages install an all-users unit that starts each user's
  // daemon.
  sys.all_users_task = [] {
    return Exists("/etc/systemd/user/quellora.service") ||
           Exists("/usr/lib/systemd/user/quellora.service");
  };
  sys.untrusted_writers = fsutil::UntrustedWriters;
  sys.executable = []() -> Result<std::string> {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return Failf("finding this program's path: {}", strerror(errno));
    std::string path(buffer, static_cast<size_t>(n));
    const std::string& suffix = LauncherSuffix();
    // A core copied without its launcher stands for itself.
    if (!suffix.empty() && path.size() > suffix.size() && path.ends_with(suffix) &&
        path[path.size() - suffix.size() - 1] != '/') {
      std::string launcher = path.substr(0, path.size() - suffix.size());
      if (::access(launcher.c_str(), X_OK) == 0) return launcher;
    }
    return path;
  };
  // As root, tools come from the fixed system folders only.
  sys.runner = std::make_shared<platform::ExecRunner>(::geteuid() == 0);
  if (RealPkgHostMaker()) sys.pkg = RealPkgHostMaker()();
  if (RealMSIHostMaker()) sys.msi = RealMSIHostMaker()(sys.runner);
  sys.form = RealForm();
  sys.now = [] { return Clock::Real().Now(); };
  sys.terminal = [] {
    return IsTerminal(STDIN_FILENO) && IsTerminal(STDERR_FILENO);
  };
  sys.stdout_terminal = [] { return IsTerminal(STDOUT_FILENO); };
  sys.stderr_terminal = [] { return IsTerminal(STDERR_FILENO); };
  sys.shell_parent = []() -> Result<std::string> {
    return Failf("the parent shell is read on Windows only");
  };
  sys.envs = &env::Builtin();
  sys.interactive_session = [] { return false; };
  sys.look_path = platform::LookPath;
  sys.open_browser = OpenBrowser;
  sys.version = version::Get().String();
  sys.platform = 5;
  sys.jitter = Jitter;
  sys.root_home = RootHomeFolder;
  sys.notify_signals = NotifySignals;
  sys.notify_daemon_signals = NotifyDaemonSignals;
  sys.environ = [] {
    std::vector<std::string> entries;
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr;
         ++entry) {
      entries.emplace_back(*entry);
    }
    return entries;
  };
  sys.relay_signals = RelaySignals;
  return sys;
}

}  // namespace qo::frame
