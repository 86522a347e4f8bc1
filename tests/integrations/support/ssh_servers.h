// OpenSSH's own programs for the SSH tests: an sshd on a free loopback port
// and an `ssh-agent -D`, each run as the account the test names (a command
// prefix such as setpriv), and an SSH_ASKPASS script. A missing program is a
// failed start, never a skipped test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qo::testing::sshtools {

// Turns a command line into one that runs as the tests' account.
using AsUser = std::function<std::vector<std::string>(std::vector<std::string>)>;

class Sshd {
 public:
  struct Options {
    std::string dir;  // the account can read and write it; sshd's files go here
    AsUser as_user;
    std::string trusted_user_ca_keys;  // a file, or empty
    std::string authorized_keys_file;  // a file, or empty ("none")
    std::string host_certificate;      // a file, or empty
  };
  // Makes the host key, writes the config, starts `sshd -D -e -E <log>` and
  // waits until it accepts connections; nullptr (with `why`) when it does not.
  static std::unique_ptr<Sshd> Start(const Options& options, std::string* why);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  // The host key's public half ("ssh-ed25519 AAAA..."), and its file.
  const std::string& host_public_key() const { return host_public_; }
  std::string host_key_path() const { return dir_ + "/host_key"; }
  // What sshd logged so far.
  std::string Log() const;

 private:
  Sshd() = default;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string host_public_;
};

class SshAgent {
 public:
  // `ssh-agent -D -a <dir>/agent.sock`, waiting until the socket exists.
  static std::unique_ptr<SshAgent> Start(const std::string& dir, const AsUser& as_user,
                                         std::string* why);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;
  const std::string& socket() const { return socket_; }
  // Ends the agent now (its socket goes with it).
  void Stop();

 private:
  SshAgent() = default;
  std::string socket_;
  pid_t pid_ = -1;
};

// Writes an executable script that prints `answer` and a newline, as
// SSH_ASKPASS programs answer ssh-add's questions; its path.
std::string WriteAskpass(const std::string& dir, const std::string& answer);

// A free TCP port on 127.0.0.1 (free when asked; the caller binds it soon).
int FreePort();

}  // namespace qo::testing::sshtools
