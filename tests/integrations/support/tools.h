// Temporary folders and outside programs for the integration tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const {
    return (path_ / name).string();
  }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exit_code = -1;  // -1: did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs the program (found on PATH) with `env` ("NAME=value") added to the
// environment and waits for it.
RunResult Run(const std::vector<std::string>& argv,
              const std::vector<std::string>& env = {});

// Starts the program in the background; Stop ends it.
pid_t Spawn(const std::vector<std::string>& argv);
void Stop(pid_t pid);

// Whether the program is on PATH.
bool Have(const std::string& program);

// Waits (up to about 10 s) until the path exists.
bool WaitForPath(const std::string& path);

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

}  // namespace qo::testing
