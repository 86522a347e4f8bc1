#include "sshagent/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

#include "base/file.h"
#include "daemon/server.h"

namespace qo::sshagent {
namespace {

constexpr std::chrono::seconds kDialTimeout{2};
constexpr std::chrono::milliseconds kAcceptSlice{100};

// One client connection's view of the two agents.
class Proxy : public ssh::Agent {
 public:
  Proxy(std::shared_ptr<ssh::Agent> own, std::string upstream_path,
        std::string self, logging::Logger& log, const Dialer& dial,
        Context ctx)
      : own_(std::move(own)),
        upstream_path_(std::move(upstream_path)),
        self_(std::move(self)),
        log_(log),
        dial_(dial),
        ctx_(std::move(ctx)) {}

  Result<std::vector<ssh::Identity>> List() override {
    Result<std::vector<ssh::Identity>> mine = own_->List();
    if (!mine) return Fail(Wrap(std::move(mine).error(), "listing qo keys"));
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return mine;
    Result<std::vector<ssh::Identity>> theirs = upstream->List();
    if (!theirs) {
      log_.Warn("listing upstream keys failed",
                {{"upstream", upstream_path_}, {"error", theirs.error()}});
      return mine;
    }
    mine->insert(mine->end(), theirs->begin(), theirs->end());
    return mine;
  }

  Result<std::string> Sign(std::string_view key_blob, std::string_view data,
                           uint32_t flags) override {
    if (OwnsKey(key_blob)) {
      Result<std::string> sig = own_->Sign(key_blob, data, flags);
      if (!sig) return Fail(Wrap(std::move(sig).error(), "signing with an qo key"));
      return sig;
    }
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Fail(*dial_err_);
    Result<std::string> sig = upstream->Sign(key_blob, data, flags);
    if (!sig) return Fail(Wrap(std::move(sig).error(), "upstream sign"));
    return sig;
  }

  Status Add(const ssh::AddedKey& key) override {
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Fail(*dial_err_);
    Status added = upstream->Add(key);
    if (!added) return Fail(Wrap(std::move(added).error(), "upstream add"));
    return Ok();
  }

  Status Remove(std::string_view key_blob) override {
    if (OwnsKey(key_blob)) return Fail(Error::From(kErrOwnKey));
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Fail(*dial_err_);
    Status removed = upstream->Remove(key_blob);
    if (!removed) {
      return Fail(Wrap(std::move(removed).error(), "upstream remove"));
    }
    return Ok();
  }

  Status RemoveAll() override {
    Status mine = own_->RemoveAll();
    if (!mine) return Fail(Wrap(std::move(mine).error(), "removing the qo keys"));
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Ok();
    Status theirs = upstream->RemoveAll();
    if (!theirs) {
      return Fail(Wrap(std::move(theirs).error(), "upstream remove all"));
    }
    return Ok();
  }

  Status Lock(std::string_view passphrase) override {
    Status mine = own_->Lock(passphrase);
    if (!mine) return Fail(Wrap(std::move(mine).error(), "locking the qo keys"));
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Ok();
    Status theirs = upstream->Lock(passphrase);
    if (!theirs) {
      // Both sides stay in step: the own keyring opens again.
      (void)own_->Unlock(passphrase);
      return Fail(Wrap(std::move(theirs).error(), "upstream lock"));
    }
    return Ok();
  }

  Status Unlock(std::string_view passphrase) override {
    Status mine = own_->Unlock(passphrase);
    if (!mine) {
      return Fail(Wrap(std::move(mine).error(), "unlocking the qo keys"));
    }
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Ok();
    Status theirs = upstream->Unlock(passphrase);
    if (!theirs) return Fail(Wrap(std::move(theirs).error(), "upstream unlock"));
    return Ok();
  }

  Result<std::string> Extension(std::string_view type,
                                std::string_view contents) override {
    ssh::Agent* upstream = UpstreamAgent();
    if (!upstream) return Fail(Error::From(ssh::kErrExtensionUnsupported));
    Result<std::string> answer = upstream->Extension(type, contents);
    if (!answer && !Is(answer.error(), ssh::kErrExtensionUnsupported)) {
      return Fail(Wrapf(std::move(answer).error(), "upstream extension {}",
                        type));
    }
    return answer;
  }

 private:
  bool OwnsKey(std::string_view blob) {
    Result<std::vector<ssh::Identity>> mine = own_->List();
    if (!mine) return false;
    for (const ssh::Identity& id : *mine) {
      if (id.blob == blob) return true;
    }
    return false;
  }

  // The upstream agent, or nullptr with dial_err_ set; tried once.
  ssh::Agent* UpstreamAgent() {
    if (dialed_) return upstream_ ? upstream_.get() : nullptr;
    dialed_ = true;
    if (upstream_path_.empty()) {
      dial_err_ = Error::From(kErrNoUpstream);
      return nullptr;
    }
    if (daemon::SameSocket(upstream_path_, self_)) {
      dial_err_ = Error::From(kErrUpstreamIsSelf);
      log_.Warn("ignoring the upstream agent: it is the qo agent itself",
                {{"upstream", upstream_path_}});
      return nullptr;
    }
    auto [dial_ctx, cancel] =
        WithTimeout(Context::Background(), kDialTimeout);
    Result<localsock::Fd> conn = dial_(dial_ctx, upstream_path_);
    cancel();
    if (!conn) {
      dial_err_ = Wrapf(std::move(conn).error(), "upstream agent {}",
                        upstream_path_);
      log_.Warn("the upstream agent does not answer",
                {{"upstream", upstream_path_}, {"error", *dial_err_}});
      return nullptr;
    }
    conn_ = std::move(*conn);
    // No deadline from here on; only the end of serving cuts it.
    upstream_ = std::make_unique<ssh::AgentClient>(conn_.get(), ctx_);
    return upstream_.get();
  }

  std::shared_ptr<ssh::Agent> own_;
  std::string upstream_path_;
  std::string self_;
  logging::Logger& log_;
  const Dialer& dial_;
  Context ctx_;
  bool dialed_ = false;
  localsock::Fd conn_;
  std::unique_ptr<ssh::AgentClient> upstream_;
  std::optional<Error> dial_err_;
};

}  // namespace

Server::Server(std::shared_ptr<ssh::Agent> own,
               std::shared_ptr<logging::Logger> log, Dialer dial)
    : own_(std::move(own)), log_(std::move(log)), dial_(std::move(dial)) {
  if (!log_) log_ = logging::Discard();
  if (!dial_) dial_ = localsock::Dial;
}

Server::~Server() = default;

void Server::SetUpstream(std::string path) {
  std::lock_guard lock(mu_);
  upstream_ = std::move(path);
}

void Server::SetSocket(std::string path) {
  std::lock_guard lock(mu_);
  self_ = std::move(path);
}

Status Server::Serve(const Context& ctx, int listener,
                     std::function<Status(int)> admit) {
  struct Conn {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Conn> conns;
  auto reap = [&conns] {
    conns.remove_if([](const Conn& c) { return c.done->load(); });
  };
  Status result = Ok();
  while (!ctx.Done()) {
    pollfd p{listener, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(kAcceptSlice.count()));
    if (n < 0 && errno != EINTR) {
      result = Fail(Wrap(Error::New(ErrnoText(errno)),
                         "accepting an agent connection"));
      break;
    }
    reap();
    if (n <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED ||
          err == EMFILE || err == ENFILE) {
        continue;
      }
      if (err == EBADF || err == EINVAL) break;  // the listener was closed
      result = Fail(
          Wrap(Error::New(ErrnoText(err)), "accepting an agent connection"));
      break;
    }
    localsock::Fd conn(fd);
    if (admit && !admit(conn.get())) continue;  // closed unanswered
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns.push_back(Conn{
        std::jthread([this, ctx, done, c = std::move(conn)]() mutable {
          ServeConn(ctx, std::move(c));
          done->store(true);
        }),
        done});
  }
  conns.clear();  // joins: each connection ends within a poll slice
  return result;
}

void Server::ServeConn(const Context& ctx, localsock::Fd conn) {
  std::string upstream, self;
  {
    std::lock_guard lock(mu_);
    upstream = upstream_;
    self = self_;
  }
  Proxy proxy(own_, std::move(upstream), std::move(self), *log_, dial_, ctx);
  Status served = ssh::ServeAgent(conn.get(), ctx, proxy);
  if (!served && !Is(served.error(), ssh::kErrEndOfStream) &&
      !Is(served.error(), kErrCanceled)) {
    log_->Debug("agent connection ended", {{"error", served.error()}});
  }
  conn.Reset();
  // The proxy's upstream connection closes as it goes out of scope.
}

}  // namespace qo::sshagent
