// The manifest of an extension archive: what qo vault crx sign shows the
// approvers, read before the vault is contacted.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::crx3 {

// The largest manifest.json that is read.
inline constexpr uint64_t kMaxManifestSize = 16 << 20;

struct Manifest {
  std::string name;
  std::string version;
};

// The top-level text members "name" and "version" (empty when missing) of
// the first JSON value of the archive's root entry "manifest.json", which
// must be an object. Errors: "reading the ZIP: %w" (also for a root
// manifest.json held twice), "the ZIP has no manifest.json at its root",
// "reading manifest.json: %w".
Result<Manifest> ExtensionManifest(std::string_view archive);

}  // namespace qo::crx3
