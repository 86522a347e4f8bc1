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
#include "ssh/keyring.h"

namespace qo::signin {
struct ServiceAccount;
}

namespace qo::daemon {

// The backend of the invocation, made at the first call and kept until
// ReleaseState. A failure keeps nothing, so a later call tries again.
Result<Client*> Local(frame::Invocation& inv);

// Ends an in-process backend early: the server closes, the engine's life
// ends and its tasks are awaited, the state lock is released. Does nothing
// for a daemon client or when called again.
void ReleaseState(frame::Invocation& inv);

// An engine as its owner holds it: the procedures, the routes it adds
// beside them (the proxy), the start of its life and the wait for its tasks
// once that life has ended, and the environments of its accounts. Every
// function may be empty.
struct BuiltEngine {
  std::shared_ptr<EngineAPI> api;
  MountRoutes mount;
  std::function<Status(const Context& life)> start;
  // False when tasks are still running after `longest`.
  std::function<bool(Duration longest)> wait_stopped;
  std::function<Result<std::vector<std::string>>()> account_envs;
  // Hands the daemon's agent keyring to the engine.
  std::function<void(std::shared_ptr<ssh::Keyring>)> serve_ssh_certs;
};

// What the maker is asked for.
struct EngineRequest {
  const frame::System* sys = nullptr;
  scope::Paths paths;
  std::shared_ptr<logging::Logger> log;
  // The in-process road of a command under QO_SERVICE_ACCOUNT: the engine
  // acts for that service account. Never set for the daemon.
  bool service_account = false;
  // What the hook read for that service account (its record, credential
  // and refusal callback); null when no hook is installed.
  std::shared_ptr<const signin::ServiceAccount> acts_for;
};

// Builds the engine of an identity, for the daemon and the in-process road.
using EngineMaker = std::function<Result<BuiltEngine>(const EngineRequest&)>;
// Installs the maker; without one, the engine answers every procedure with
// unimplemented.
void SetEngineMaker(EngineMaker maker);
Result<BuiltEngine> NewEngine(const EngineRequest& request);

// Reads the service account that an in-process engine acts as when
// QO_SERVICE_ACCOUNT is set; called before any engine is made, and its error
// ends the command. Without a hook no service account is read.
using ServiceAccountHook =
    std::function<Result<std::shared_ptr<const signin::ServiceAccount>>(
        frame::Invocation&, const scope::Paths&)>;
void SetServiceAccountHook(ServiceAccountHook hook);

}  // namespace qo::daemon
