// The engine behind the internal protocol: the procedure handlers over one
// engine, and its routes on a router (procedures and proxy).
#pragma once

#include <memory>

#include "daemon/inprocess.h"
#include "engine/engine.h"
#include "rpc/router.h"

namespace qo::engine {

// The handlers of the engine procedures. Each passes the request's fields to
// the engine and answers the engine's result, or its error unchanged; the
// procedures whose engine parts come later answer unimplemented.
std::shared_ptr<daemon::EngineAPI> NewAPI(std::shared_ptr<Engine> engine);

// Mounts the procedures of `api` and the engine's proxy on the router.
void Mount(rpc::Router& router, daemon::EngineAPI& api, Engine& engine);

}  // namespace qo::engine
