// Which program a service entry runs, and whether that program is safe to run
// for the machine identity.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/install_paths.h"
#include "frame/system.h"

namespace qo::service {

// The location functions live with the frame; the service code names them
// here too.
using frame::LastingExecutable;
using frame::MachineExecutable;
using frame::SamePath;

// Refuses a program for the machine daemon that accounts other than the
// trusted ones can change (the seam's untrusted_writers): "the machine daemon
// would run %s, which these accounts can change: %s: %s", each account as its
// name and the path it can change in parentheses. A failure of the test
// itself is returned.
Status CheckServiceFolder(const frame::System& sys, std::string_view program);

// The payload of CheckServiceFolder's refusal: the program, who can change
// it, and the host kind.
struct UnsafeFolder {
  std::string daemon_path;
  std::vector<fsutil::Writer> writers;
  std::string goos;
  // Each writer's SID, in order, repeats kept.
  std::vector<std::string> SIDs() const;
};

// Creates the folder and its missing parents with `mode` (an existing folder
// is left as it is). The error is the failed "mkdir <path>: <cause>".
Status MakeDirs(const std::string& dir, mode_t mode);

}  // namespace qo::service
