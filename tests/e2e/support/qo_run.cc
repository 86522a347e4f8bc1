#include "qo_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qo::testing {

bool RunsAsOtherUser() { return geteuid() == 0; }

namespace {

std::string MakeTemp() {
  std::string pattern = std::filesystem::temp_directory_path() / "qo-e2e-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return made;
}

// Removes the folder of the binary's copy when the test program ends.
struct CopyFolder {
  std::string dir;
  ~CopyFolder() {
    if (dir.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// A copy of a built binary that the other account can reach (the build
// folder may lie in root's home).
std::string Reachable(const char* built, const char* name, CopyFolder& folder) {
  if (!RunsAsOtherUser()) return std::string(built);
  std::string dir = MakeTemp();
  folder.dir = dir;
  chmod(dir.c_str(), 0755);
  // A hard link where the folders share a file system; else a copy.
  auto place = [](const std::string& from, const std::string& to) {
    std::error_code linked;
    std::filesystem::create_hard_link(from, to, linked);
    if (linked) std::filesystem::copy_file(from, to);
    chmod(to.c_str(), 0755);
  };
  std::string copy = dir + "/" + name;
  place(built, copy);
  // The launcher's core program goes beside it under its own name.
  std::string core = std::string(built) + "-core";
  if (std::filesystem::exists(core)) place(core, copy + "-core");
  return copy;
}

const std::string& Binary() {
  static CopyFolder folder;
  static const std::string path = Reachable(QO_BINARY, "qo", folder);
  return path;
}

#ifdef QO_DEVELOP_BINARY
const std::string& DevelopBinary() {
  static CopyFolder folder;
  static const std::string path =
      Reachable(QO_DEVELOP_BINARY, "qo-develop", folder);
  return path;
}
#endif

}  // namespace

namespace {

// The watcher: a shell in a session of its own that waits for the end of
// its standard input (the test program closed its end, or is gone), then
// kills every process whose environment names the folder, and removes the
// folder. One grep reads every environment at once.
constexpr const char* kWatcher =
    "cat >/dev/null\n"
    "for f in $(grep -lzF -- \"$1\" /proc/[0-9]*/environ 2>/dev/null); do\n"
    "  p=${f#/proc/}; p=${p%/environ}\n"
    "  [ \"$p\" = $$ ] || kill -9 \"$p\" 2>/dev/null\n"
    "done\n"
    "rm -rf -- \"$1\"\n";

}  // namespace

TempDir::TempDir() {
  path_ = MakeTemp();
  if (RunsAsOtherUser() && chown(path_.c_str(), kOtherUid, kOtherUid) != 0) {
    throw std::runtime_error("chown failed");
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv_s = {"/bin/sh", "-c", kWatcher, "qo-e2e-watcher", path_};
  std::vector<char*> argv = ExecArray(argv_s);
  std::vector<std::string> env_s = ProgramEnvironment({});
  std::vector<char*> envp = ExecArray(env_s);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    throw std::runtime_error("starting the folder's watcher failed");
  }
  watcher_fd_ = fds[1];
  watcher_pid_ = pid;
}

TempDir::~TempDir() {
  if (watcher_fd_ >= 0) {
    close(watcher_fd_);
    int status = 0;
    waitpid(watcher_pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string Drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

std::vector<std::string> AsQoUser(std::vector<std::string> argv) {
  if (!RunsAsOtherUser()) return argv;
  std::vector<std::string> out = {
      "/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
      "--regid=" + std::to_string(kOtherUid), "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

QoResult RunQo(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_s = {Binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  return RunArgv(AsQoUser(std::move(argv_s)), env);
}

#ifdef QO_DEVELOP_BINARY
const std::string& QoDevelopBinary() { return DevelopBinary(); }

QoResult RunQoDevelop(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_s = {DevelopBinary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  return RunArgv(AsQoUser(std::move(argv_s)), env);
}
#endif

std::vector<std::string> ProgramEnvironment(const std::map<std::string, std::string>& env) {
  // A PATH given replaces the default one: the first entry of a name is the
  // one a program reads.
  std::vector<std::string> out;
  if (!env.contains("PATH")) out.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    out.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  return out;
}

std::vector<char*> ExecArray(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

QoResult RunArgv(const std::vector<std::string>& argv_in,
                 const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv_s = argv_in;
  std::vector<char*> argv = ExecArray(argv_s);
  std::vector<std::string> env_s = ProgramEnvironment(env);
  std::vector<char*> envp = ExecArray(env_s);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                            envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed");
  QoResult result;
  std::thread err_reader([&] { result.err = Drain(err_pipe[0]); });
  result.out = Drain(out_pipe[0]);
  err_reader.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string TicketLine(const std::string& args, const std::string& id) {
  const std::string mark = "{ticket}";
  std::string line = args;
  if (id.empty() || id[0] != '-') {
    size_t at = line.find(mark);
    if (at != std::string::npos) line.replace(at, mark.size(), id);
    return "qo " + line;
  }
  size_t at = line.find(" " + mark);
  if (at != std::string::npos) line.erase(at, mark.size() + 1);
  return "qo " + line + " -- " + id;
}

}  // namespace qo::testing
