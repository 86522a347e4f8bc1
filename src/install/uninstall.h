// qo uninstall: removes what the macOS pkg installed and says what went.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "frame/invocation.h"
#include "install/pkg.h"

namespace qo::install {

// One thing the pkg installed: how the report names it, and where it lies.
struct PkgItem {
  std::string name;
  std::string path;
};

// What the pkg installed that is there now.
std::vector<PkgItem> InstalledItems(PkgRun& run);
// Prints what went and where the data stays; names what is left in the error.
Status Report(PkgRun& run, const std::vector<PkgItem>& items);

Status RunUninstall(frame::Invocation& inv);

}  // namespace qo::install
