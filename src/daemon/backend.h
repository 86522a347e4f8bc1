// The command's backend: the one client through which a command reaches the
// engine, either the identity's daemon (started or restarted as needed) or
// an engine served inside this process under the identity's state lock.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "daemon/client.h"
#include "daemon/inprocess.h"
#include "frame/invocation.h"
#include "frame/logging.h"
#include "frame/scope.h"

namespace qo::daemon {

// The backend of the invocation, made at the first call and kept until
// ReleaseState. A failure keeps nothing, so a later call tries again.
Result<Client*> Local(frame::Invocation& inv);

// Ends an in-process backend early: the server closes, the engine's life
// ends and its tasks are awaited, the state lock is released. Does nothing
// for a daemon client or when called again.
void ReleaseState(frame::Invocation& inv);

// Builds the engine of an identity, for the daemon and the in-process road.
using EngineMaker = std::function<Result<std::shared_ptr<EngineAPI>>(
    const frame::System&, const scope::Paths&,
    const std::shared_ptr<logging::Logger>&)>;
// Installs the maker; without one, the engine answers every procedure with
// unimplemented.
void SetEngineMaker(EngineMaker maker);
Result<std::shared_ptr<EngineAPI>> NewEngine(
    const frame::System& sys, const scope::Paths& paths,
    const std::shared_ptr<logging::Logger>& log);

}  // namespace qo::daemon
