#include "sshagent/probe.h"

#include <chrono>

#include "daemon/localsock.h"
#include "ssh/agent.h"

namespace qo::sshagent {

Status Probe(const Context& ctx, std::string_view path) {
  auto [probe_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(2));
  Result<localsock::Fd> conn = localsock::Dial(probe_ctx, path);
  if (!conn) {
    cancel();
    return Fail(std::move(conn).error());
  }
  // The connection works under the same deadline: every wait below ends
  // with the context.
  Result<std::vector<ssh::Identity>> listed =
      ssh::AgentClient(conn->get(), probe_ctx).List();
  conn->Reset();
  cancel();
  if (!listed) {
    return Fail(Wrapf(std::move(listed).error(), "listing keys through {}",
                      path));
  }
  return Ok();
}

}  // namespace qo::sshagent
