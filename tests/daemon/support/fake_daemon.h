// A stand-in for the identity's daemon on a Unix socket in a temporary
// folder: it answers Status, Reload and Stop and holds the state lock.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/client.h"
#include "daemon/locks.h"
#include "daemon/localsock.h"
#include "daemon/procedures.h"
#include "rpc/error.h"
#include "rpc/router.h"
#include "rpc/server.h"

namespace qo::daemon {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qo-dclient-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A daemon that answers Status, Reload and Stop. Stop answers first and then
// ends the serving on another task, as the real daemon does; the state lock
// (taken at start) is released `hold_lock` after the socket is gone, or
// never when `keep_lock` is set.
class FakeDaemon {
 public:
  FakeDaemon(std::string state_dir, std::string socket)
      : state_dir_(std::move(state_dir)), socket_(std::move(socket)) {}
  ~FakeDaemon() {
    Shutdown();
    if (stopper_.joinable()) stopper_.join();
  }

  std::atomic<bool> reload_with_status{true};
  std::atomic<bool> fail_reload{false};
  std::atomic<bool> keep_lock{false};
  std::atomic<bool> lock_released{false};
  std::atomic<int> stops{0};
  void set_version(std::string version) {
    std::lock_guard lock(mu_);
    version_ = std::move(version);
  }
  std::string user_agent() {
    std::lock_guard lock(mu_);
    return user_agent_;
  }

  void Start() {
    auto locked = LockFile(state_dir_ + "/daemon.lock");
    ASSERT_TRUE(locked) << locked.error().Text();
    lock_ = std::move(*locked);
    auto router = std::make_shared<rpc::Router>();
    router->Unary<v1::StatusRequest, v1::StatusResponse>(
        std::string(kPathPrefix) + "Status",
        [this](const Context& ctx, const v1::StatusRequest&)
            -> Result<v1::StatusResponse> {
          if (const http::Headers* headers = rpc::RequestHeaders(ctx)) {
            std::lock_guard lock(mu_);
            user_agent_ = headers->Get("User-Agent");
          }
          return Answer();
        },
        true);
    router->Unary<v1::ReloadRequest, v1::ReloadResponse>(
        std::string(kPathPrefix) + "Reload",
        [this](const Context&, const v1::ReloadRequest&)
            -> Result<v1::ReloadResponse> {
          if (fail_reload) {
            return Fail(rpc::NewError(Code::kFailedPrecondition,
                                      "the settings do not parse"));
          }
          v1::ReloadResponse response;
          if (reload_with_status) *response.mutable_status() = Answer();
          return response;
        });
    router->Unary<v1::StopRequest, v1::StopResponse>(
        std::string(kPathPrefix) + "Stop",
        [this](const Context&, const v1::StopRequest&)
            -> Result<v1::StopResponse> {
          ++stops;
          stopper_ = std::thread([this] {
            Shutdown();
            if (keep_lock) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            lock_released = true;
            lock_.Release();
          });
          return v1::StopResponse();
        });
    server_ = std::make_unique<rpc::Server>(router);
    auto fd = localsock::Listen(socket_);
    ASSERT_TRUE(fd) << fd.error().Text();
    int listen_fd = fd->Release();
    serving_ = std::thread([this, listen_fd] { (void)server_->Serve(listen_fd); });
  }

  void Shutdown() {
    std::lock_guard lock(shutdown_mu_);
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.join();
    localsock::Remove(socket_);
    server_.reset();
  }

 private:
  v1::StatusResponse Answer() {
    v1::StatusResponse status;
    std::lock_guard lock(mu_);
    status.set_version(version_);
    status.set_pid(::getpid());
    return status;
  }

  std::string state_dir_;
  std::string socket_;
  Lock lock_;
  std::mutex mu_;
  std::string user_agent_;
  std::string version_ = "v9.9.9";
  std::mutex shutdown_mu_;
  std::unique_ptr<rpc::Server> server_;
  std::thread serving_;
  std::thread stopper_;
};

}  // namespace qo::daemon
