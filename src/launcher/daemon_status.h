// A warm qo daemon status, answered by the launcher itself: the identity's
// daemon is asked for its status on its socket (with the daemon client's
// peer check and request), and the answer printed by the same code the core
// prints it with.
#pragma once

#include <optional>

#include "base/context.h"
#include "commands/daemon_status_data.h"
#include "frame/scope.h"

namespace qo::launcher {

// The running daemon's status, or nullopt whenever the launcher could not
// have printed what the core prints: nobody serves the socket, another
// account serves it, the daemon answered an error or something the reader
// does not know, or the exchange failed on the way. The core then runs the
// command from the start and reports what happened.
std::optional<commands::DaemonStatusView> AskDaemonStatus(
    const Context& ctx, const scope::Paths& paths);

}  // namespace qo::launcher
