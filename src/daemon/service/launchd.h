// The daemon as a launchd job: a LaunchAgent in the user's GUI domain, a
// LaunchDaemon in the system domain for the machine, and the LaunchAgent the
// macOS package installs for all users. The texts and the reader work on any
// host; every launchd operation runs launchctl through the given runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "daemon/service/manager.h"
#include "platform/exec.h"

namespace qo::service {

inline constexpr std::string_view kUserJobLabel = "com.quellora.daemon";
inline constexpr std::string_view kMachineJobLabel =
    "com.quellora.daemon.machine";
inline constexpr std::string_view kAllUsersAgentLabel =
    "com.quellora.daemon.user";

// The launchd manager of the identity: bootout (a failure passed over) and
// bootstrap of its plist; bootout to disable; kickstart to start.
std::unique_ptr<Manager> Launchd(const Spec& spec,
                                 std::shared_ptr<platform::Runner> runner);

// A job's property list: the label, the program and its arguments, started
// at load and again after every unsuccessful exit, standard error into the
// log file when one is given.
std::string LaunchdPlist(std::string_view label,
                         const std::vector<std::string>& args,
                         std::string_view log_file);

// The program a property list starts: the first string after the array of
// ProgramArguments. Errors: "the plist names no ProgramArguments".
Result<std::string> LaunchdProgram(std::string_view plist);

// root/Library/LaunchAgents/com.quellora.daemon.user.plist.
std::string AllUsersAgentPath(std::string_view root);
// The agent for all users: the program with "daemon run --logon-task".
std::string AllUsersAgentPlist(std::string_view program);

// Loads the agent for all users into the user's GUI domain, after unloading
// it (that failure passed over).
Status LoadAllUsersAgent(const Context& ctx, platform::Runner& runner,
                         std::string_view root, int uid);
Status UnloadAllUsersAgent(const Context& ctx, platform::Runner& runner,
                           int uid);
// Whether the agent for all users is loaded for the user.
bool AllUsersAgentLoaded(const Context& ctx, platform::Runner& runner, int uid);
Status StartAllUsersAgent(const Context& ctx, platform::Runner& runner,
                          int uid);
// The program of the installed agent for all users ("reading %s: %w",
// "%s: %w").
Result<std::string> AllUsersAgentProgram(std::string_view root);
// Whether the user's GUI domain exists (the user is logged in at the
// desktop), so a LaunchAgent can run now.
bool GUISession(const Context& ctx, platform::Runner& runner, int uid);

}  // namespace qo::service
