// `qo version`. A file of its own: the launcher runs it without the rest of
// the commands.
#include <span>
#include <string>

#include "base/json.h"
#include "commands/runs.h"
#include "frame/invocation.h"
#include "frame/termtext.h"
#include "frame/version.h"

namespace qo::commands {
namespace {

using termtext::Fprintf;

// The command table fixes the number of arguments; this guards the indexing.
Status WantArgs(std::span<const std::string> args, size_t n) {
  if (args.size() == n) return Ok();
  return Failf("want {} argument{}, got {}", n, n == 1 ? "" : "s", args.size());
}

}  // namespace

Status RunVersion(frame::Invocation& inv, std::span<const std::string> args) {
  QO_TRY(WantArgs(args, 0));
  const version::Info& info = version::Get();
  if (inv.json) {
    Json record = Json::object();
    record["version"] = info.version;
    record["commit"] = info.commit;
    record["modified"] = info.modified;
    record["toolchain"] = info.toolchain;
    return inv.PrintJSON(record);
  }
  return Fprintf(inv.Out(), "qo {}\ncommit {}{}\n{}\n", info.version,
                 info.commit, info.modified ? " (modified)" : "",
                 info.toolchain);
}

}  // namespace qo::commands
