// Where each identity's files, folders and local endpoints live.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qo::scope {

// The inputs of a resolution, filled from the OS seam.
struct Env {
  std::string goos;  // "windows", "darwin", anything else is Linux
  std::string home;  // may be empty for the machine identity
  std::function<std::string(std::string_view)> getenv;
  std::string sid;       // Windows: the process user's SID
  std::string pipe_tag;  // appended to the pipe names; empty when shipped
};

struct Paths {
  bool machine = false;
  std::string config_file;
  std::string state_dir;
  bool state_dir_from_env = false;
  std::string log_file;
  std::string socket_dir;
  std::string api_socket;
  std::string ssh_agent_socket;
  std::string ssh_config_dir;
  int max_socket_path = 0;            // bytes; 0 means unchecked
  std::string base_dir;               // Windows only
  std::string machine_root;           // Windows machine identity only
  std::string server_sid;             // Windows only
  std::vector<std::string> admitted;  // Windows only

  // "machine" or "user".
  std::string Name() const;
  // "socket path %s is %d bytes; this OS accepts at most %d" for the first
  // endpoint (API, then SSH agent) longer than max_socket_path.
  Status CheckSockets() const;
};

// The flag, else QO_MACHINE: unset or empty false, a boolean text its value,
// anything else "QO_MACHINE=%q: want 1 or 0".
Result<bool> FromFlag(
    bool flag, const std::function<std::string(std::string_view)>& getenv);

// The identity's paths; a non-empty QO_STATE_DIR then replaces the state
// folder alone. "cannot find the home directory: set HOME" for a user without
// a home; "cannot find your Windows account's SID".
Result<Paths> Resolve(bool machine, const Env& env);

// "qo " and the arguments, with " --machine" for the machine identity.
std::string Command(bool machine, std::string_view args);

// Command with "{ticket}" in `args` replaced by a request id. An id that
// begins with "-" would be read as flags, so it goes last, after "--"; as a
// flag's value ("--ticket {ticket}") it is joined to the flag with "=".
std::string TicketCommand(bool machine, std::string_view args,
                          std::string_view id);

// The SID of a Windows service's virtual account ("S-1-5-80-...").
std::string ServiceSID(std::string_view service_name);

// Go's strconv.ParseBool: 1 t T true TRUE True, 0 f F false FALSE False.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace qo::scope
