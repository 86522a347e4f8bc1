// A backend endpoint on a Unix socket for tests of the command's proxy road:
// it answers the procedures a test routes and notes, for every call, the
// host and the proxy header fields it came with.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client.h"
#include "daemon/localsock.h"
#include "fake_daemon.h"
#include "rpc/router.h"
#include "rpc/server.h"

namespace qo::daemon {

struct ProxyCall {
  std::string name;
  std::string host;
  std::vector<std::string> account;  // every QO-Account value
  std::vector<std::string> env;      // every QO-Env value
};

class ProxyEndpoint {
 public:
  ProxyEndpoint() : router_(std::make_shared<rpc::Router>()) {}
  ~ProxyEndpoint() {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.join();
  }

  // Answers the procedure `path` with `answer`, noting each call as `name`.
  template <typename Req, typename Resp>
  void Route(std::string path, std::string name,
             std::function<Result<Resp>()> answer) {
    router_->Unary<Req, Resp>(
        path,
        [this, name, answer](const Context& ctx, const Req&) -> Result<Resp> {
          Note(ctx, name);
          return answer();
        });
  }

  // Serves the routes from here on.
  void Start() {
    server_ = std::make_unique<rpc::Server>(router_);
    auto fd = localsock::Listen(socket_);
    EXPECT_TRUE(fd) << fd.error().Text();
    int listen_fd = fd->Release();
    serving_ =
        std::thread([this, listen_fd] { (void)server_->Serve(listen_fd); });
  }

  std::shared_ptr<Client> Backend() const {
    std::string socket = socket_;
    return std::make_shared<Client>(NewConnSender([socket](const Context& ctx) {
                                      return localsock::Dial(ctx, socket);
                                    }),
                                    "");
  }
  std::vector<ProxyCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(const Context& ctx, std::string name) {
    ProxyCall call;
    call.name = std::move(name);
    if (const http::Headers* headers = rpc::RequestHeaders(ctx)) {
      call.host = headers->Get("Host");
      for (const auto& [key, value] : headers->entries()) {
        if (::strcasecmp(key.c_str(), "QO-Account") == 0) {
          call.account.push_back(value);
        }
        if (::strcasecmp(key.c_str(), "QO-Env") == 0) {
          call.env.push_back(value);
        }
      }
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  TempDir dir_;
  std::string socket_ = dir_.path() + "/api.sock";
  std::shared_ptr<rpc::Router> router_;
  std::unique_ptr<rpc::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<ProxyCall> calls_;
};

}  // namespace qo::daemon
