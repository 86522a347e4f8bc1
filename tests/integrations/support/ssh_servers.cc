#include "integrations/support/ssh_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qo::testing::sshtools {
namespace {

using namespace std::chrono_literals;

std::vector<char*> Argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (std::string& a : argv) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with standard input from /dev/null and both outputs to
// `output` (or /dev/null); the child's pid.
pid_t Launch(std::vector<std::string> argv, const std::string& output) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    int out = output.empty() ? null : open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args = Argv(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int RunToEnd(std::vector<std::string> argv, const std::string& output) {
  pid_t pid = Launch(std::move(argv), output);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Kill(pid_t& pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool Exited(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<Sshd> Sshd::Start(const Options& o, std::string* why) {
  auto fail = [&](std::string text) -> std::unique_ptr<Sshd> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen"}) {
    if (access(tool, X_OK) != 0) return fail(std::string(tool) + " is missing: install openssh-server");
  }
  std::unique_ptr<Sshd> d(new Sshd());
  d->dir_ = o.dir;
  const std::string key = o.dir + "/host_key";
  std::filesystem::remove(key);
  std::filesystem::remove(key + ".pub");
  // The key is the account's own: sshd refuses a host key others own.
  if (RunToEnd(o.as_user({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}),
               "") != 0) {
    return fail("ssh-keygen could not make the host key " + key);
  }
  d->host_public_ = Slurp(key + ".pub");
  while (!d->host_public_.empty() && (d->host_public_.back() == '\n')) d->host_public_.pop_back();
  d->port_ = FreePort();
  std::ofstream config(o.dir + "/sshd_config");
  config << "Port " << d->port_ << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << key << "\n"
         << "PidFile " << o.dir << "/sshd.pid\n"
         << "UsePAM yes\n"
         << "StrictModes no\n"
         << "LogLevel VERBOSE\n"
         << "PubkeyAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "AuthorizedKeysFile " << (o.authorized_keys_file.empty() ? "none" : o.authorized_keys_file) << "\n";
  if (!o.trusted_user_ca_keys.empty()) config << "TrustedUserCAKeys " << o.trusted_user_ca_keys << "\n";
  if (!o.host_certificate.empty()) config << "HostCertificate " << o.host_certificate << "\n";
  config.close();
  chmod((o.dir + "/sshd_config").c_str(), 0644);
  const std::string log = o.dir + "/sshd.log";
  d->pid_ = Launch(o.as_user({"/usr/sbin/sshd", "-D", "-e", "-E", log, "-f", o.dir + "/sshd_config"}), "");
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (Accepts(d->port_)) return d;
    if (Exited(d->pid_)) {
      d->pid_ = -1;
      return fail("sshd ended at start: " + Slurp(log));
    }
    std::this_thread::sleep_for(20ms);
  }
  return fail("sshd did not listen on port " + std::to_string(d->port_) + ": " + Slurp(log));
}

Sshd::~Sshd() { Kill(pid_); }

std::string Sshd::Log() const { return Slurp(dir_ + "/sshd.log"); }

std::unique_ptr<SshAgent> SshAgent::Start(const std::string& dir, const AsUser& as_user,
                                          std::string* why) {
  if (access("/usr/bin/ssh-agent", X_OK) != 0) {
    if (why) *why = "/usr/bin/ssh-agent is missing: install openssh-client";
    return nullptr;
  }
  std::unique_ptr<SshAgent> a(new SshAgent());
  a->socket_ = dir + "/agent.sock";
  std::filesystem::remove(a->socket_);
  a->pid_ = Launch(as_user({"/usr/bin/ssh-agent", "-D", "-a", a->socket_}), "");
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    struct stat st {};
    if (stat(a->socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return a;
    if (Exited(a->pid_)) break;
    std::this_thread::sleep_for(20ms);
  }
  if (why) *why = "ssh-agent did not make its socket " + a->socket_;
  return nullptr;
}

SshAgent::~SshAgent() { Stop(); }

void SshAgent::Stop() { Kill(pid_); }

std::string WriteAskpass(const std::string& dir, const std::string& answer) {
  const std::string path = dir + "/askpass";
  std::string quoted = "'";
  for (char c : answer) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::ofstream out(path);
  out << "#!/bin/sh\nprintf '%s\\n' " << quoted << "\n";
  out.close();
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace qo::testing::sshtools
