#include "daemon/peercred.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/strings.h"

namespace qo::peercred {

Result<Peer> Of(int fd) {
  struct ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return Fail(Error::New(ErrnoText(errno)));
  }
  Peer peer;
  peer.uid = static_cast<int>(cred.uid);
  peer.pid = static_cast<int>(cred.pid);
  return peer;
}

Result<Peer> ServerOf(int fd) { return Of(fd); }

Policy SameUser(int uid) {
  return [uid](const Peer& peer) -> Status {
    if (peer.uid == uid) return Ok();
    return Failf("peer uid {} is not the daemon's uid {}", peer.uid, uid);
  };
}

Policy UserOrRoot(int uid) {
  return [uid](const Peer& peer) -> Status {
    if (peer.uid == uid || peer.uid == 0) return Ok();
    return Failf("peer uid {} is neither root nor the daemon's uid {}",
                 peer.uid, uid);
  };
}

Policy Admits(std::vector<std::string> sids) {
  return [sids = std::move(sids)](const Peer& peer) -> Status {
    auto listed = [&](const std::string& sid) {
      return std::find(sids.begin(), sids.end(), sid) != sids.end();
    };
    if (!peer.sid.empty() && listed(peer.sid)) return Ok();
    for (const std::string& group : peer.groups) {
      if (listed(group)) return Ok();
    }
    return Failf(
        "peer account {} is not one of [{}] and holds none of them as an "
        "enabled group",
        peer.sid, Join(sids, " "));
  };
}

namespace {

// The peer of `fd` and the policy's verdict; `creds` is false when the
// credentials could not be read (the verdict then says why).
struct Verdict {
  Peer peer;
  bool creds = true;
  Status admitted;
};

Verdict Decide(int fd, const Policy& policy) {
  Verdict verdict;
  Result<Peer> peer = Of(fd);
  if (!peer) {
    verdict.creds = false;
    verdict.admitted = Fail(std::move(peer).error());
    return verdict;
  }
  verdict.peer = *peer;
  verdict.admitted = policy(*peer);
  return verdict;
}

void LogRefusal(logging::Logger& log, const std::string& socket,
                const Verdict& verdict, std::optional<int64_t> refused) {
  const Error& error = verdict.admitted.error();
  if (!verdict.creds) {
    if (refused) {
      log.Warn("refused a connection: no peer credentials",
               {{"socket", socket}, {"error", error}, {"refused", *refused}});
    } else {
      log.Warn("refused a connection: no peer credentials",
               {{"socket", socket}, {"error", error}});
    }
  } else if (refused) {
    log.Warn("refused a connection", {{"socket", socket},
                                      {"peer_pid", verdict.peer.pid},
                                      {"error", error},
                                      {"refused", *refused}});
  } else {
    log.Warn("refused a connection", {{"socket", socket},
                                      {"peer_pid", verdict.peer.pid},
                                      {"error", error}});
  }
}

Status Outcome(Verdict verdict) {
  if (!verdict.creds) {
    return Fail(Wrap(std::move(verdict.admitted).error(),
                     "reading the peer credentials"));
  }
  return std::move(verdict.admitted);
}

}  // namespace

Status Check(int fd, const Policy& policy, logging::Logger& log,
             const std::string& socket) {
  Verdict verdict = Decide(fd, policy);
  if (!verdict.admitted) {
    LogRefusal(log, socket, verdict, std::nullopt);
    return Outcome(std::move(verdict));
  }
  log.Debug("accepted a connection", {{"socket", socket},
                                      {"peer_pid", verdict.peer.pid},
                                      {"peer_uid", verdict.peer.uid}});
  return Ok();
}

Gate::Gate(Policy policy, std::shared_ptr<logging::Logger> log,
           std::string socket, const Clock& clock, Duration every)
    : policy_(std::move(policy)),
      log_(std::move(log)),
      socket_(std::move(socket)),
      clock_(clock),
      every_(every) {}

Status Gate::operator()(int fd) {
  Verdict verdict = Decide(fd, policy_);
  if (verdict.admitted) {
    log_->Debug("accepted a connection", {{"socket", socket_},
                                          {"peer_pid", verdict.peer.pid},
                                          {"peer_uid", verdict.peer.uid}});
    return Ok();
  }
  std::optional<int64_t> refused;
  {
    std::lock_guard lock(mu_);
    ++unlogged_;
    Time now = clock_.Now();
    if (last_logged_ && now - *last_logged_ < every_) {
      return Outcome(std::move(verdict));
    }
    last_logged_ = now;
    if (unlogged_ > 1) refused = unlogged_;
    unlogged_ = 0;
  }
  LogRefusal(*log_, socket_, verdict, refused);
  return Outcome(std::move(verdict));
}

}  // namespace qo::peercred
