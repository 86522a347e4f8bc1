#include "daemon/inprocess.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/file.h"
#include "base/strings.h"
#include "daemon/locks.h"
#include "daemon/procedures.h"
#include "frame/transport.h"
#include "rpc/server.h"
#include "tickets/ticket_id.h"
#include "vaultuse/submission.h"

namespace qo::daemon {

namespace {

Error Missing() { return Error::Rpc(Code::kUnimplemented, std::string(kEngineMissing)); }

Error Standalone() {
  return Error::Rpc(Code::kUnimplemented, Error::From(kErrStandalone));
}

std::string PathOf(std::string_view name) {
  return std::string(kPathPrefix) + std::string(name);
}

// The engine's answer to a request naming a ticket or a submission: the
// request is checked first, as the engine checks it, and then the missing
// engine is reported.
template <typename Request>
Error Missing(const Request& request) {
  if constexpr (std::is_same_v<Request, v1::ShowTicketRequest> ||
                std::is_same_v<Request, v1::WatchTicketRequest> ||
                std::is_same_v<Request, v1::CancelTicketRequest> ||
                std::is_same_v<Request, v1::ForgetTicketRequest>) {
    if (auto raw = tickets::ParseTicketID(request.id()); !raw) return raw.error();
  }
  if constexpr (std::is_same_v<Request, v1::SubmitRequest>) {
    auto prepared = vaultuse::PrepareSubmission(
        request.procedure(), request.request(), request.function());
    if (!prepared) return prepared.error();
  }
  return Missing();
}

bool NoSideEffects(std::string_view name) {
  const Procedure* procedure = FindProcedure(PathOf(name));
  return procedure != nullptr && procedure->no_side_effects;
}

}  // namespace

#define QO_ENGINE_UNARY_DEF(Name)                                      \
  Result<v1::Name##Response> UnimplementedEngine::Name(                \
      const Context&, const v1::Name##Request& req) {                  \
    return Fail(Missing(req));                                         \
  }
#define QO_ENGINE_STREAM_DEF(Name)                                     \
  ::qo::Status UnimplementedEngine::Name(                              \
      const Context&, const v1::Name##Request& req,                    \
      const Send<v1::Name##Response>&) {                               \
    return Fail(Missing(req));                                         \
  }
QO_ENGINE_UNARY_PROCEDURES(QO_ENGINE_UNARY_DEF)
QO_ENGINE_STREAM_PROCEDURES(QO_ENGINE_STREAM_DEF)
#undef QO_ENGINE_UNARY_DEF
#undef QO_ENGINE_STREAM_DEF

void RegisterEngineAPI(rpc::Router& router, EngineAPI& engine) {
  // The handlers only forward: the engine's answer and its error (with its
  // code) go out as they are.
#define QO_ENGINE_UNARY_REG(Name)                                      \
  router.Unary<v1::Name##Request, v1::Name##Response>(                 \
      PathOf(#Name),                                                   \
      [&engine](const Context& ctx, const v1::Name##Request& req) {    \
        return engine.Name(ctx, req);                                  \
      },                                                               \
      NoSideEffects(#Name));
#define QO_ENGINE_STREAM_REG(Name)                                     \
  router.ServerStream<v1::Name##Request, v1::Name##Response>(          \
      PathOf(#Name),                                                   \
      [&engine](const Context& ctx, const v1::Name##Request& req,      \
                const std::function<::qo::Status(                      \
                    const v1::Name##Response&)>& send) {               \
        return engine.Name(ctx, req, send);                            \
      });
  QO_ENGINE_UNARY_PROCEDURES(QO_ENGINE_UNARY_REG)
  QO_ENGINE_STREAM_PROCEDURES(QO_ENGINE_STREAM_REG)
#undef QO_ENGINE_UNARY_REG
#undef QO_ENGINE_STREAM_REG
}

void RegisterStandalone(rpc::Router& router) {
  router.Unary<v1::StatusRequest, v1::StatusResponse>(
      PathOf("Status"),
      [](const Context&, const v1::StatusRequest&)
          -> Result<v1::StatusResponse> { return Fail(Standalone()); },
      NoSideEffects("Status"));
  router.Unary<v1::ReloadRequest, v1::ReloadResponse>(
      PathOf("Reload"),
      [](const Context&, const v1::ReloadRequest&)
          -> Result<v1::ReloadResponse> { return Fail(Standalone()); });
  router.Unary<v1::StopRequest, v1::StopResponse>(
      PathOf("Stop"),
      [](const Context&, const v1::StopRequest&) -> Result<v1::StopResponse> {
        return Fail(Standalone());
      });
}

InProcessRoad InProcess(EngineAPI& engine, const MountRoutes& mount) {
  auto router = std::make_shared<rpc::Router>();
  RegisterEngineAPI(*router, engine);
  if (mount) mount(*router);
  RegisterStandalone(*router);
  auto server = std::make_shared<rpc::Server>(router);

  // One socketpair per call: the server owns one end from the hand-over on,
  // the client's request runs on the other. Once the server has closed, the
  // hand-over fails and so does the call, at once.
  auto dial = [server](const Context&) -> Result<localsock::Fd> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return Failf("dial pipe qo-standalone: {}", ErrnoText(errno));
    }
    localsock::Fd mine(fds[0]);
    if (!server->ServeConn(fds[1])) {
      return Failf("dial pipe qo-standalone: use of closed network connection");
    }
    return mine;
  };
  Client client(transport::WithUserAgent(NewConnSender(std::move(dial))), "");
  auto close = [server] { server->Close(); };
  return InProcessRoad{std::move(client), std::move(close)};
}

Result<InProcessRoad> OpenInProcess(const Context& ctx,
                                    const scope::Paths& paths,
                                    EngineAPI& engine,
                                    std::function<void()> end_engine,
                                    const MountRoutes& mount) {
  QO_ASSIGN_OR_RETURN(Lock lock, LockState(ctx, paths.state_dir));
  // Tells the commands that look for a daemon meanwhile who holds the state.
  // Without it they only miss the clear text, so a failure is no reason to
  // stop.
  Result<Lock> standalone = LockStandalone(paths.state_dir);
  InProcessRoad road = InProcess(engine, mount);
  struct Ending {
    std::mutex mu;
    bool done = false;
    Lock lock;
    Lock standalone;
    std::function<void()> close_server;
    std::function<void()> end_engine;
  };
  auto ending = std::make_shared<Ending>();
  ending->lock = std::move(lock);
  if (standalone) ending->standalone = *std::move(standalone);
  ending->close_server = std::move(road.close);
  ending->end_engine = std::move(end_engine);
  road.close = [ending] {
    std::lock_guard guard(ending->mu);
    if (ending->done) return;
    ending->done = true;
    ending->close_server();
    if (ending->end_engine) ending->end_engine();
    ending->standalone.Release();
    ending->lock.Release();
  };
  return road;
}

}  // namespace qo::daemon
