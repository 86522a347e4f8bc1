// The entry point and the root command.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "frame/node.h"
#include "frame/system.h"

namespace qo::cli {
class Command;
}

namespace qo::frame {

// Ends the command with exit code 75 and no failure line.
inline constexpr Sentinel kErrPending{"", 75};
// Ends the command with exit code 1 and no failure line, after the command
// has printed its findings.
inline constexpr Sentinel kErrUnverified{"", 1};

// The text of the failure line (after "qo: "), empty without an error.
std::string Message(const Status& result);
// The process exit code of a result.
int ExitCode(const Status& result);

// What the entry builds the root command from: the top-level nodes, the
// root's help groups and the global flags, each newly built at each call.
struct CommandTable {
  std::vector<Node> (*tree)();
  std::vector<Group> (*root_groups)();
  std::vector<FlagSpec> (*global_flags)();
  // Turns a command's failure into the one to report (advice for a refusal
  // of the local daemon); none: the failure as it is.
  Error (*explain_refusal)(const Invocation&, Error) = nullptr;
  // Turns a failure that holds the service's refusal of a too-old client
  // into that refusal (VersionRefusal); none: the failure as it is.
  Status (*version_refusal)(Status) = nullptr;
  // In a program that runs only some commands itself (the launcher): given
  // a leaf's run function, nullopt when this program runs it, else hands
  // the whole command line over to the program that does and gives only
  // the failure to do so. None: every command runs here.
  std::optional<Status> (*hand_over)(RunFunc run) = nullptr;
};

// The root command with the top-level nodes `tree` below it. `sys` must
// outlive it.
std::unique_ptr<cli::Command> NewRootCmd(const System& sys,
                                         std::span<const Node> tree,
                                         std::vector<Group> root_groups,
                                         std::vector<FlagSpec> global_flags);

// Parses and runs the arguments (without the program name) against the root
// command; prints the failure line; gives the exit code.
int Execute(const System& sys, const CommandTable& table,
            const std::vector<std::string>& args);

// The process entry.
int Main(int argc, char** argv, const CommandTable& table);

// The run function of a command whose work a later release brings: fails
// with the command's not-implemented text.
Status NotBuiltYet(Invocation& inv, std::span<const std::string> args);

// The failure of a command without a run function: its path, its
// positional arguments and the flags given.
Error NotImplemented(const cli::Command& cmd,
                     std::span<const std::string> args);

}  // namespace qo::frame
