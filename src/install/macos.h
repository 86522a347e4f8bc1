// The macOS pkg's actions: the machine daemon's LaunchDaemon, the link on
// PATH, the LaunchAgent for all users and, on uninstall, the payload and the
// package receipt.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "install/pkg.h"

namespace qo::install {

inline constexpr std::string_view kPkgProgram = "/Library/Quellora/bin/qo";
inline constexpr std::string_view kPkgLink = "/usr/local/bin/qo";
inline constexpr std::string_view kPkgReceipt = "com.quellora.pkg.cli";

Status MacInstall(PkgRun& run, const Context& ctx);
void MacUninstall(PkgRun& run, const Context& ctx);

Status InstallMachineDaemon(PkgRun& run, const Context& ctx);
// Points /usr/local/bin/qo at the pkg's program; an earlier link is
// replaced, anything else is left and warned about.
void LinkOnPath(PkgRun& run);
// Boots the user's own LaunchAgent out and deletes its plist, as the user.
void RemoveUserAgent(PkgRun& run, const Context& ctx, const std::string& home,
                     int uid);
// The link, the program, the emptied folders and the package receipt.
void RemovePayload(PkgRun& run, const Context& ctx);

}  // namespace qo::install
