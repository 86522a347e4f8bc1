// daemon enable and daemon disable: start the daemon at sign-in or boot, or
// stop doing so.

#include <span>
#include <string>

#include "commands/runs.h"
#include "daemon/service/autostart.h"

namespace qo::commands {

Status RunDaemonEnable(frame::Invocation& inv,
                       std::span<const std::string> /*args*/) {
  return service::EnableDaemon(inv);
}

Status RunDaemonDisable(frame::Invocation& inv,
                        std::span<const std::string> /*args*/) {
  return service::DisableDaemon(inv);
}

}  // namespace qo::commands
