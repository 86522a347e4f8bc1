#include "daemon/backend.h"

#include <mutex>
#include <utility>

#include "base/error.h"
#include "daemon/locks.h"
#include "daemon/start.h"
#include "frame/fsutil.h"
#include "frame/termtext.h"

namespace qo::daemon {
namespace {

std::mutex maker_mu;
EngineMaker& Maker() {
  static EngineMaker maker;
  return maker;
}
ServiceAccountHook& SAHook() {
  static ServiceAccountHook hook;
  return hook;
}

// Cancelling and forgetting tickets through the backend, for the waiting
// frame and the after-steps of the run wrapper.
void InstallTicketHooks(frame::Invocation& inv) {
  inv.cancel_ticket = [](frame::Invocation& i, const Context& ctx,
                         const std::string& id,
                         const std::string& reason) -> Result<v1::Ticket> {
    QO_ASSIGN_OR_RETURN(Client * client, Local(i));
    v1::CancelTicketRequest request;
    request.set_id(id);
    request.set_reason(reason);
    QO_ASSIGN_OR_RETURN(
        v1::CancelTicketResponse response,
        client->API().Call<v1::CancelTicketResponse>(ctx, "CancelTicket",
                                                     request));
    return response.ticket();
  };
  inv.forget_ticket = [](frame::Invocation& i,
                         const std::string& id) -> ::qo::Status {
    QO_ASSIGN_OR_RETURN(Client * client, Local(i));
    v1::ForgetTicketRequest request;
    request.set_id(id);
    QO_TRY(client->API().Call<v1::ForgetTicketResponse>(i.ctx, "ForgetTicket",
                                                        request));
    return Ok();
  };
}

Result<std::shared_ptr<Client>> DaemonBackend(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  auto client = std::make_shared<Client>(NewClient(paths));
  Result<v1::StatusResponse> status = client->Status(inv.ctx);
  if (!status && Is(status.error(), localsock::kErrRefused)) {
    return Fail(std::move(status).error());
  }
  if (!status && (Is(status.error(), kErrNotRunning) ||
                  CodeOf(status.error()) == Code::kUnavailable)) {
    Result<StartResult> start = StartUnderRestartLock(inv, paths, *client);
    if (!start) return Fail(std::move(start).error());
    if (start->started) {
      (void)termtext::Fprintf(inv.Err(), "Started the daemon (pid {}).\n",
                              start->status.pid());
      return client;
    }
    status = std::move(start->status);
  }
  if (!status) return Fail(std::move(status).error());
  QO_ASSIGN_OR_RETURN(RestartResult restart,
                      RestartOlderDaemon(inv, paths, *client, *status));
  if (!restart.warned) WarnVersion(inv, restart.status);
  return client;
}

// The engine's logger: the command's, at warning level unless the command
// logs debug (or only errors).
std::shared_ptr<logging::Logger> EngineLogger(const frame::Invocation& inv) {
  logging::Level level = inv.level;
  if (level != logging::Level::kDebug && level < logging::Level::kWarn) {
    level = logging::Level::kWarn;
  }
  return logging::NewCLI(inv.sys->err, level);
}

Result<std::shared_ptr<Client>> InProcessBackend(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  std::shared_ptr<const signin::ServiceAccount> service_account;
  if (!inv.service_account_qor.empty()) {
    ServiceAccountHook hook;
    {
      std::lock_guard lock(maker_mu);
      hook = SAHook();
    }
    if (hook) {
      QO_ASSIGN_OR_RETURN(service_account, hook(inv, paths));
    }
  }
  QO_TRY(fsutil::PrivateDir(paths.state_dir));
  EngineRequest request{inv.sys, paths, EngineLogger(inv),
                        !inv.service_account_qor.empty(), std::move(service_account)};
  QO_ASSIGN_OR_RETURN(BuiltEngine engine, NewEngine(request));
  auto api = engine.api;
  // The engine's life is a child of the command's root context, so that an
  // interrupted wait does not end it. Its end step cancels that life and
  // waits for the engine's tasks.
  auto [life, end_life] = WithCancel(inv.base);
  auto end_engine = [end_life = end_life, wait = engine.wait_stopped, api]() {
    end_life();
    if (wait) (void)wait(std::chrono::seconds(10));
  };
  Result<InProcessRoad> road =
      OpenInProcess(inv.ctx, paths, *api, end_engine, engine.mount);
  if (!road) {
    end_life();
    if (Is(road.error(), kErrStateHeld) && !inv.service_account_qor.empty()) {
      return Fail(Error::WithCause(
          fmt::format("another qo command or the daemon holds the state in "
                      "{}: run the commands of {} one after another, or give "
                      "each its own {}",
                      paths.state_dir, "QO_SERVICE_ACCOUNT", "QO_STATE_DIR"),
          std::move(road).error()));
    }
    return Fail(std::move(road).error());
  }
  inv.AddCloser([&inv] { ReleaseState(inv); });
  // The road's close ends the server, then the engine, then gives the lock
  // back; the engine object lives until then.
  inv.engine_end.push_back([close = road->close, api]() { close(); });
  if (engine.start) {
    Status started = engine.start(life);
    if (!started) return Fail(std::move(started).error());
  }
  return std::make_shared<Client>(std::move(road->client));
}

}  // namespace

Result<Client*> Local(frame::Invocation& inv) {
  if (inv.client) return inv.client.get();
  Result<std::shared_ptr<Client>> client =
      inv.standalone ? InProcessBackend(inv) : DaemonBackend(inv);
  if (!client) return Fail(std::move(client).error());
  inv.client = *std::move(client);
  InstallTicketHooks(inv);
  return inv.client.get();
}

void ReleaseState(frame::Invocation& inv) {
  if (inv.engine_end.empty()) return;
  std::vector<std::function<void()>> steps;
  steps.swap(inv.engine_end);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
  inv.client.reset();
}

void SetEngineMaker(EngineMaker maker) {
  std::lock_guard lock(maker_mu);
  Maker() = std::move(maker);
}

void SetServiceAccountHook(ServiceAccountHook hook) {
  std::lock_guard lock(maker_mu);
  SAHook() = std::move(hook);
}

Result<BuiltEngine> NewEngine(const EngineRequest& request) {
  EngineMaker maker;
  {
    std::lock_guard lock(maker_mu);
    maker = Maker();
  }
  if (maker) return maker(request);
  BuiltEngine engine;
  engine.api = std::make_shared<UnimplementedEngine>();
  return engine;
}

}  // namespace qo::daemon
