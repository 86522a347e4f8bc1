// The engine of an identity as its owners hold it: the daemon for its whole
// life, or a command on the in-process road.
#pragma once

#include <memory>

#include "base/result.h"
#include "daemon/backend.h"
#include "engine/engine.h"
#include "signin/securestore.h"

namespace qo::engine {

// Fills the engine's options from the OS seam and the identity's paths (the
// protected store in the state folder's "secure" folder, the Azure token
// folder "azure", the settings file, the clock, the key stores, the version
// gate, and the service account on the in-process road) and gives the
// procedures, the proxy routes, the start and the wait of that engine.
Result<daemon::BuiltEngine> MakeEngine(const daemon::EngineRequest& request);

// The engine's store over an identity's secure store.
std::shared_ptr<Store> OverSecureStore(std::unique_ptr<securestore::Store> store);

}  // namespace qo::engine
