#include "frame/install_paths.h"

#include <sys/stat.h>

#include "base/file.h"

namespace qo::frame {
namespace {

std::string Cask(std::string_view prefix) {
  return std::string(prefix) + "/Caskroom/quellora";
}

std::string Below(std::string_view root, std::string_view path) {
  return CleanPath(std::string(root) + "/" + std::string(path));
}

}  // namespace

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
