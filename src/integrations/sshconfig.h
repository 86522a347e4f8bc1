// The user's OpenSSH client configuration: the fragment "agent.conf" in the
// identity's ssh_config.d folder that points IdentityAgent at the daemon's
// agent, and the one Include line at the top of ~/.ssh/config that includes
// that folder. Every operation reads both files anew.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "frame/invocation.h"
#include "frame/scope.h"
#include "frame/system.h"

namespace qo::sshconfig {

inline constexpr std::string_view kMarker =
    "# Added by qo ssh-agent setup. Remove with: qo ssh-agent setup --remove";

struct Setup {
  std::string home;          // the user's home folder
  std::string dir;           // the identity's ssh_config.d folder
  std::string agent_socket;  // the daemon's agent endpoint
  std::string guard;         // a command line for Match exec; empty: none
};

// The setup of an identity: the seam's home folder ("finding the home
// directory: %w"), the paths' ssh_config.d folder and agent endpoint, and
// the guard "test -S '<socket>'" (on Windows the probe command's guard).
Result<Setup> SshSetup(const frame::System& sys, const scope::Paths& paths);
Result<Setup> SshSetup(const frame::Invocation& inv,
                       const scope::Paths& paths);

// The Windows guard: "if exist <qo> (<qo> ssh-agent probe) else exit 1", or
// empty when the program's path is unknown or unsafe in a command line.
std::string ProbeGuard(const frame::System& sys);

// <home>/.ssh/config.
std::string ConfigPath(const Setup& setup);
// <dir>/agent.conf.
std::string FragmentPath(const Setup& setup);
// Include "<dir with forward slashes>/*".
std::string IncludeLine(const Setup& setup);

// Refuses a folder that an Include line cannot name.
Status CheckDir(const Setup& setup);

// The fragment's text for the socket and guard.
Result<std::string> AgentFragment(std::string_view socket,
                                  std::string_view guard);

// Writes the fragment unless the file holds exactly its text; true when it
// wrote.
Result<bool> WriteAgentFragment(const Setup& setup);

// Whether the fragment file exists ("checking %s: %w").
Result<bool> AgentFragmentPresent(const Setup& setup);

// Writes the fragment and puts the Include line at the top of the user's
// configuration (backing it up first); gives the changes made, in order.
Result<std::vector<std::string>> Install(const Setup& setup, Time now);

// Takes every Include and marker line out of the user's configuration
// (backing it up first) and removes the ssh_config.d folder; gives the
// changes made, in order.
Result<std::vector<std::string>> Remove(const Setup& setup, Time now);

// Whether the user's configuration holds the Include line.
Result<bool> Installed(const Setup& setup);

// At daemon start: puts back a missing agent fragment while the agent is on
// ("frontends.ssh_agent" reads "true") and the user's configuration still
// holds the Include line; true when it wrote. The machine identity has no
// fragment. Failures of loading the settings or of the files are returned.
Result<bool> RestoreAgentFragment(const frame::System& sys,
                                  const scope::Paths& paths);

// The IdentityAgent lines of the user's configuration (not of the files it
// includes), each as "line N: <the line, trimmed>".
Result<std::vector<std::string>> OtherIdentityAgents(const Setup& setup);

// Whether some line of the text, trimmed, equals `line` exactly.
bool HasLine(std::string_view text, std::string_view line);

// The text without the lines whose trimmed content is one of `lines`; all
// other lines stay byte for byte.
std::string DropLines(std::string_view text,
                      const std::vector<std::string>& lines);

}  // namespace qo::sshconfig
