// The road of a command's service calls: the backend's HTTP sender at
// "http://qo-daemon", with the proxy headers that tell the backend for which
// account and environment to forward each call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "frame/http.h"
#include "frame/invocation.h"
#include "rpc/client.h"

namespace qo::daemon {

// The base URL of every call forwarded by the backend.
inline constexpr std::string_view kProxyBaseURL = "http://qo-daemon";

// Sets "QO-Account" to `account` when it is not empty and "QO-Env" to `env`
// always, each replacing any earlier value.
rpc::Interceptor AccountHeader(std::string account, std::string env);

// The sender and client options of a command's service clients.
struct ProxyRoad {
  std::shared_ptr<http::RequestSender> sender;
  rpc::ClientOptions options;  // AccountHeader of --account and the env
};

// The road over the command's backend (Local). Fails only when the
// environment name is not a known one or the backend cannot be had; those
// errors come back unchanged.
Result<ProxyRoad> ProxyRoadOf(frame::Invocation& inv);

}  // namespace qo::daemon
