// Outside tools for the SSH tests: a private temporary folder and shell
// commands whose output and exit status the tests read.
#pragma once

#include <string>

namespace qo::sshtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

struct ShellResult {
  int exit_code = -1;
  std::string output;  // standard output, and standard error with `2>&1`
};

// Runs `command` with /bin/sh.
ShellResult Sh(const std::string& command);

// Starts `command` with /bin/sh in the background (output to /dev/null
// unless redirected); Stop ends it and waits for it.
int Spawn(const std::string& command);
void Stop(int pid);

// Waits (up to about 10 s) until the path exists.
bool WaitForPath(const std::string& path);

// The program is on PATH (the tests fail, never skip, without it).
bool Have(const std::string& program);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Single-quoted for the shell.
std::string Quote(const std::string& s);

}  // namespace qo::sshtest
