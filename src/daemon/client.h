// A command's handle on the internal service of the identity's daemon (or of
// the in-process engine): typed calls of the procedures, and the few daemon
// operations whose errors the rest of the program tests for.
//
// Every request opens a new connection (nothing is kept alive), so a client
// stays valid across a daemon restart: the next call dials the new daemon.
// The connection is opened by this code, never by curl: the dial checks who
// serves the socket and the HTTP exchange runs on that very descriptor.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "daemon/localsock.h"
#include "daemon/locks.h"
#include "daemon/procedures.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/http.h"
#include "frame/scope.h"
#include "rpc/client.h"

namespace qo::daemon {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

// Nobody serves the identity's endpoint.
inline constexpr Sentinel kErrNotRunning{"the qo daemon is not running"};

// Every Status, Reload and Stop call is bounded by this.
inline constexpr Duration kCallTimeout = std::chrono::seconds(10);
// How often the waits ask again.
inline constexpr Duration kPollInterval = std::chrono::milliseconds(100);

// Opens a local endpoint of the identity and checks who serves it: the
// serving uid must be this process's, or root for the machine identity.
// Otherwise "refusing %s: %w" around "uid %d serves it, not %d" (a failed
// query is itself the cause). Failures of the dial itself come back as
// localsock::Dial gives them.
Result<localsock::Fd> Dial(const Context& ctx, const scope::Paths& paths,
                           std::string_view endpoint);

// Opens one connection for one request.
using ConnDialer = std::function<Result<localsock::Fd>(const Context&)>;

// An HTTP/1.1 request sender that runs each request on a new connection from
// `dial` and closes it after the response ("Connection: close"). A request's
// context ending cuts its connection. Failures read as Go's: Post "url": why
// (a dial failure stays reachable as the cause).
std::shared_ptr<http::RequestSender> NewConnSender(ConnDialer dial);

// Gives a failed call its daemon-road meaning: a dial that found nobody
// becomes kErrNotRunning ("the qo daemon is not running: " and the dial
// error, both reachable); anything else (a refusal, a wrong server, an
// answer of the daemon, whose code stays readable) reads "calling the qo
// daemon: %w".
Error WrapCallError(Error error);

// The rule of the commands that show the daemon's own answers (tickets,
// trust): an error the daemon answered reaches the person as the daemon
// said it, without "calling the qo daemon"; a call that failed on the way
// keeps it. Takes what WrapCallError gave.
Error ServerAnswer(Error error);

// Typed calls of the service's procedures by name ("ListTickets"). Failures
// to start a call pass through WrapCallError; the error that ends a stream
// is the stream's own (wrap it with WrapCallError where it is reported).
class DaemonAPI {
 public:
  explicit DaemonAPI(std::shared_ptr<rpc::Client> rpc) : rpc_(std::move(rpc)) {}

  template <typename Resp, typename Req>
  Result<Resp> Call(const Context& ctx, std::string_view name,
                    const Req& request) const {
    Result<Resp> response =
        rpc_->Unary<Resp>(ctx, std::string(kPathPrefix) + std::string(name),
                          request);
    if (!response) return Fail(WrapCallError(std::move(response).error()));
    return response;
  }

  template <typename Resp, typename Req>
  Result<rpc::Stream<Resp>> CallStream(const Context& ctx,
                                       std::string_view name,
                                       const Req& request) const {
    Result<rpc::Stream<Resp>> stream = rpc_->ServerStream<Resp>(
        ctx, std::string(kPathPrefix) + std::string(name), request);
    if (!stream) return Fail(WrapCallError(std::move(stream).error()));
    return stream;
  }

  rpc::Client& rpc() const { return *rpc_; }

 private:
  std::shared_ptr<rpc::Client> rpc_;
};

class Client {
 public:
  // `http` carries the calls; `state_dir` (empty for the in-process client)
  // is where Stop finds the daemon's state lock.
  Client(std::shared_ptr<http::RequestSender> http, std::string state_dir);

  const DaemonAPI& API() const { return api_; }
  // The sender on which the proxied service clients are built.
  const std::shared_ptr<http::RequestSender>& HTTP() const { return http_; }
  const std::string& state_dir() const { return state_dir_; }

  // The daemon's status, within kCallTimeout.
  Result<v1::StatusResponse> Status(const Context& ctx) const;
  // Re-reads the settings; the status after the reload, nullopt when the
  // daemon sent none.
  Result<std::optional<v1::StatusResponse>> Reload(const Context& ctx) const;
  // Asks the daemon to stop, waits (up to `wait`) until its endpoint is gone
  // and then (up to `wait` again) until its state lock is free: the process
  // has ended. A daemon that does not run: the kErrNotRunning error at once.
  ::qo::Status Stop(const Context& ctx, Duration wait) const;
  // Waits up to `wait` until a daemon that was just started answers. A
  // failure that `exited` delivers first ends the wait ("the daemon exited
  // at start: %w"); an exit with success does not (a second daemon that
  // lost the lock to a running one ends that way), so the wait goes on.
  Result<v1::StatusResponse> WaitRunning(
      const Context& ctx, Duration wait,
      const std::shared_ptr<ExitQueue>& exited) const;

 private:
  // Polls Status until `done` accepts its error (nullopt for a success);
  // "the daemon still answers after %s" when `wait` ends first.
  ::qo::Status WaitFor(
      const Context& ctx, Duration wait,
      const std::function<bool(const std::optional<Error>&)>& done) const;

  std::shared_ptr<http::RequestSender> http_;
  DaemonAPI api_;
  std::string state_dir_;
};

// The base URL of both roads; the host is never resolved.
inline constexpr std::string_view kBaseURL = "http://qo-daemon";

// A client of the identity's daemon at paths.api_socket. Dials nothing yet.
Client NewClient(const scope::Paths& paths);

}  // namespace qo::daemon
