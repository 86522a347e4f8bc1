#include "frame/install_paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "frame/system.h"

namespace qo::frame {
namespace {

std::string Cask(std::string_view prefix) {
  return std::string(prefix) + "/Caskroom/quellora";
}

std::string Below(std::string_view root, std::string_view path) {
  return CleanPath(std::string(root) + "/" + std::string(path));
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> Resolved(std::string_view path) {
  std::string p(path);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(p.c_str(), nullptr),
                                                &::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::optional<HomebrewProgram> HomebrewInstall(std::string_view program) {
  std::optional<std::string> resolved = Resolved(program);
  if (!resolved) return std::nullopt;
  std::vector<std::string> parts = Split(*resolved);
  // ..., "Cellar", formula, version, "bin", name
  if (parts.size() < 6) return std::nullopt;
  size_t n = parts.size();
  if (parts[n - 5] != "Cellar" || parts[n - 2] != "bin" ||
      parts[n - 4].empty() || parts[n - 3].empty() || parts[n - 1].empty()) {
    return std::nullopt;
  }
  std::vector<std::string> prefix(parts.begin(), parts.end() - 5);
  std::string opt =
      Join(prefix, "/") + "/opt/" + parts[n - 4] + "/bin/" + parts[n - 1];
  HomebrewProgram found;
  found.formula = parts[n - 4];
  if (SamePath(opt, *resolved)) found.lasting = opt;
  return found;
}

bool SamePath(std::string_view a, std::string_view b) {
  struct stat sa, sb;
  if (::stat(std::string(a).c_str(), &sa) != 0) return false;
  if (::stat(std::string(b).c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<std::string> LastingExecutable(const System& sys) {
  if (!sys.executable) return Fail(Error::New("no executable in the seam"));
  QO_ASSIGN_OR_RETURN(std::string exe, sys.executable());
  if (sys.goos != "windows") {
    std::optional<HomebrewProgram> brew = HomebrewInstall(exe);
    if (brew && !brew->lasting.empty()) return brew->lasting;
  }
  return exe;
}

std::string MachineExecutable(std::string_view path) {
  std::optional<std::string> resolved = Resolved(path);
  return resolved ? *resolved : std::string(path);
}

bool CaskInstalled(std::string_view root) {
  for (std::string_view prefix : kHomebrewPrefixes) {
    struct stat st;
    if (::stat(Below(root, Cask(prefix)).c_str(), &st) == 0) return true;
  }
  return false;
}

std::string BrewCaskroom(std::string_view root) {
  for (std::string_view prefix : kHomebrewPrefixes) {
    struct stat st;
    std::string cask = Cask(prefix);
    if (::lstat(Below(root, cask).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return cask;
    }
  }
  return "";
}

}  // namespace qo::frame
