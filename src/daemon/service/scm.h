// The Windows service of the machine identity, as the installer and the
// daemon commands describe it. Driving the Service Control Manager itself is
// Windows-only and not part of this build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/server.h"
#include "daemon/service/manager.h"

namespace qo::service {

inline constexpr std::string_view kMachineServiceName = "QuelloraMachine";

// One Windows service's definition.
struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
  std::string account;  // the account the service runs as
  std::string exe;
  std::vector<std::string> args;  // after the program
  daemon::RestartPolicy restart;
};

// The machine daemon's service: the program that `spec` names (qo-daemon.exe) with
// "daemon run --machine", run as its own virtual account and restarted like
// the supervisor restarts a user's daemon.
ServiceConfig WindowsService(const Spec& spec);

}  // namespace qo::service
