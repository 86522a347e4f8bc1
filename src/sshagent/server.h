// The daemon's SSH agent front end. Clients see the program's own keyring
// first and the user's usual (upstream) agent after it: each connection gets
// a proxy that answers the agent protocol, decides per request which side
// is asked, and dials the upstream agent at most once.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "daemon/localsock.h"
#include "daemon/server.h"
#include "frame/logging.h"
#include "ssh/agent.h"

namespace qo::sshagent {

inline constexpr Sentinel kErrNoUpstream{"no upstream agent"};
inline constexpr Sentinel kErrUpstreamIsSelf{
    "the upstream agent is the qo agent itself"};
inline constexpr Sentinel kErrOwnKey{
    "qo manages this key; it cannot be removed through the agent"};

// Connects to an agent socket; the daemon's dialler by default.
using Dialer =
    std::function<Result<localsock::Fd>(const Context&, std::string_view)>;

class Server : public daemon::AgentFrontEnd {
 public:
  Server(std::shared_ptr<ssh::Agent> own, std::shared_ptr<logging::Logger> log,
         Dialer dial = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The upstream agent of connections that start from now on ("" : none).
  void SetUpstream(std::string path) override;
  // The own socket, never taken as the upstream agent.
  void SetSocket(std::string path) override;

  // Accepts on `listener` until `ctx` ends (success) or accepting fails
  // ("accepting an agent connection: %w"); each connection is served on a
  // thread of its own, cut when `ctx` ends and awaited before returning.
  // `admit` checks a connection's peer first; a refused one is closed
  // unanswered.
  Status Serve(const Context& ctx, int listener,
               std::function<Status(int)> admit = {}) override;

  // Serves one connection until it ends or `ctx` does.
  void ServeConn(const Context& ctx, localsock::Fd conn);

 private:
  std::shared_ptr<ssh::Agent> own_;
  std::shared_ptr<logging::Logger> log_;
  Dialer dial_;
  std::mutex mu_;
  std::string upstream_;
  std::string self_;
};

}  // namespace qo::sshagent
