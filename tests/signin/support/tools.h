// Temporary folders and outside tools (openssl, python3, node) for the
// sign-in layer's tests.
#pragma once

#include <string>
#include <string_view>

namespace qo::signin::testing {

// A folder removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;
  // Writes the file (mode 0600) and gives its path.
  std::string Write(std::string_view name, std::string_view data) const;
  std::string Read(std::string_view name) const;

 private:
  std::string path_;
};

struct ToolRun {
  int status = -1;     // the exit status; -1 when it did not run or end
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs a shell command with `input` on its standard input.
ToolRun RunTool(const std::string& command, std::string_view input = {});

// A shell word for the text.
std::string ShellQuote(std::string_view text);

// Hex of bytes, lower case.
std::string Hex(std::string_view bytes);

}  // namespace qo::signin::testing
