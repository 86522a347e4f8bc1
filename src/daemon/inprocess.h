// The engine's procedures of the internal service, and the in-process road:
// the same handlers served inside a command (no daemon) over socketpairs.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "daemon/client.h"
#include "frame/scope.h"
#include "rpc/router.h"

namespace qo::daemon {

// The answer of Status, Reload and Stop on the in-process road (with the
// code unimplemented).
inline constexpr Sentinel kErrStandalone{
    "no daemon: this command runs with --standalone"};
// What every procedure of UnimplementedEngine answers (unimplemented).
inline constexpr std::string_view kEngineMissing =
    "the engine is not built in this release";

// The 30 engine procedures: X(Name) for each, Name##Request and
// Name##Response being its messages.
#define QO_ENGINE_UNARY_PROCEDURES(X) \
  X(ListAccounts)                     \
  X(UseAccount)                       \
  X(RemoveAccount)                    \
  X(Unenroll)                         \
  X(ListTickets)                      \
  X(ShowTicket)                       \
  X(CancelTicket)                     \
  X(ForgetTicket)                     \
  X(GetAWSCredentials)                \
  X(ListAWSSessions)                  \
  X(AWSLogout)                        \
  X(GetAzureSession)                  \
  X(ListAzureSessions)                \
  X(AzureLogout)                      \
  X(ListSSHCerts)                     \
  X(TrustStatus)                      \
  X(TrustAnchor)                      \
  X(ListTrustRequests)                \
  X(GetTrustRequest)                  \
  X(PrepareVerification)              \
  X(SubmitVerification)               \
  X(ListTrustDevices)
#define QO_ENGINE_STREAM_PROCEDURES(X) \
  X(SignIn)                            \
  X(ReleaseSecret)                     \
  X(AWSLogin)                          \
  X(AzureLogin)                        \
  X(Submit)                            \
  X(WatchTicket)                       \
  X(SSHCert)                           \
  X(TrustRequest)

// The engine as the handlers see it: one operation per procedure. A unary
// one answers the response or an error; a stream one sends its messages
// with `send` and returns the error that ends the stream. Errors reach the
// client unchanged, with the code they carry (unknown when none). Every
// operation may run concurrently with the others.
class EngineAPI {
 public:
  template <typename T>
  using Send = std::function<::qo::Status(const T&)>;

  virtual ~EngineAPI() = default;

#define QO_ENGINE_UNARY_DECL(Name)                                    \
  virtual Result<v1::Name##Response> Name(const Context& ctx,        \
                                          const v1::Name##Request& req) = 0;
#define QO_ENGINE_STREAM_DECL(Name)                                   \
  virtual ::qo::Status Name(const Context& ctx,                       \
                            const v1::Name##Request& req,             \
                            const Send<v1::Name##Response>& send) = 0;
  QO_ENGINE_UNARY_PROCEDURES(QO_ENGINE_UNARY_DECL)
  QO_ENGINE_STREAM_PROCEDURES(QO_ENGINE_STREAM_DECL)
#undef QO_ENGINE_UNARY_DECL
#undef QO_ENGINE_STREAM_DECL
};

// Answers every procedure with unimplemented kEngineMissing, after the
// checks that the engine makes first: a ticket id that is none is refused
// (invalid argument "%q is not a ticket id"), and so is a submission that
// the engine would not accept (tickets/ticket_id.h, vaultuse/submission.h).
// Test doubles derive from it and replace what they need.
class UnimplementedEngine : public EngineAPI {
 public:
#define QO_ENGINE_UNARY_DECL(Name)                                 \
  Result<v1::Name##Response> Name(const Context& ctx,             \
                                  const v1::Name##Request& req) override;
#define QO_ENGINE_STREAM_DECL(Name)                                \
  ::qo::Status Name(const Context& ctx, const v1::Name##Request& req, \
                    const Send<v1::Name##Response>& send) override;
  QO_ENGINE_UNARY_PROCEDURES(QO_ENGINE_UNARY_DECL)
  QO_ENGINE_STREAM_PROCEDURES(QO_ENGINE_STREAM_DECL)
#undef QO_ENGINE_UNARY_DECL
#undef QO_ENGINE_STREAM_DECL
};

// Registers the 30 engine procedures on the router, each at its path and of
// its kind (the six marked free of side effects also in the GET form). The
// engine must outlive the router.
void RegisterEngineAPI(rpc::Router& router, EngineAPI& engine);

// Registers Status, Reload and Stop answering unimplemented kErrStandalone.
void RegisterStandalone(rpc::Router& router);

// A running in-process road: the client, and the function that ends the
// serving (safe to call more than once; later calls through the client fail
// at once).
struct InProcessRoad {
  Client client;
  std::function<void()> close;
};

// Mounts routes of the engine besides its procedures (the proxy).
using MountRoutes = std::function<void(rpc::Router&)>;

// Serves the engine procedures, the routes `mount` adds and the standalone
// Status, Reload and Stop in this process. Each call runs on a new
// socketpair: one end goes to the server, the client speaks on the other.
// The engine must outlive the road.
InProcessRoad InProcess(EngineAPI& engine, const MountRoutes& mount = {});

// Takes the identity's state lock (LockState: kErrStateHeld when a daemon
// holds it) and opens the in-process road. Its close ends the server, then
// runs `end_engine` (when given), then releases the lock.
Result<InProcessRoad> OpenInProcess(const Context& ctx,
                                    const scope::Paths& paths,
                                    EngineAPI& engine,
                                    std::function<void()> end_engine = {},
                                    const MountRoutes& mount = {});

}  // namespace qo::daemon
