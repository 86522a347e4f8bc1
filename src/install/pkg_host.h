// The package actions' real OS steps on Linux (and the stand-ins for what
// only macOS has).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "install/pkg.h"

namespace qo::install {

PkgHost NewPkgHost();

// Runs the tool, found in the fixed root search path, as the user and group
// (supplementary groups: only that group) with exactly the environment given.
// The child is killed when the context ends; a failure carries the tool's
// output: "<tool> <args>: <end>: <output>".
Status RunAsUser(const Context& ctx, int uid, int gid,
                 const std::vector<std::string>& env, std::string_view tool,
                 const std::vector<std::string>& args);

// The main process id of a systemd unit (0: none), from systemctl show.
Result<int> UnitPID(const Context& ctx, std::string_view unit);

// Opens pkg.log beside the machine identity's log file for appending,
// creating it 0600; a link in its place is refused.
Result<LogFile> OpenPkgLog(const scope::Paths& machine);

}  // namespace qo::install
