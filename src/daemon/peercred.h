// Who is at the other end of a local connection, and whether the daemon
// admits them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/logging.h"

namespace qo::peercred {

struct Peer {
  int uid = -1;
  int pid = 0;
  std::string sid;                  // Windows only
  std::vector<std::string> groups;  // Windows only
};

// Nothing when the peer is admitted, else why not.
using Policy = std::function<Status(const Peer&)>;

// The peer of a connected Unix socket (SO_PEERCRED).
Result<Peer> Of(int fd);
// The peer that serves the socket a client connected to: the same query, from
// the client's side.
Result<Peer> ServerOf(int fd);

Policy SameUser(int uid);
Policy UserOrRoot(int uid);
Policy Admits(std::vector<std::string> sids);

// Checks an accepted connection: logs and gives the refusal, or nothing.
// "reading the peer credentials: %w" when they cannot be read.
Status Check(int fd, const Policy& policy, logging::Logger& log,
             const std::string& socket);

// The same check for a listener that runs it right after accept: refusals
// are logged at most once per `every`, the next line counting the refusals
// it stands for ("refused"), so that a flood of connections from another
// account cannot fill the log. Safe for concurrent use.
class Gate {
 public:
  Gate(Policy policy, std::shared_ptr<logging::Logger> log,
       std::string socket, const Clock& clock,
       Duration every = std::chrono::seconds(1));
  Status operator()(int fd);

 private:
  Policy policy_;
  std::shared_ptr<logging::Logger> log_;
  std::string socket_;
  const Clock& clock_;
  Duration every_;
  std::mutex mu_;
  std::optional<Time> last_logged_;
  int64_t unlogged_ = 0;
};

}  // namespace qo::peercred
