#include "commands/tree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>

#include "commands/tables.h"
#include "frame/env.h"

namespace qo::commands {

using frame::FlagSpec;
using frame::Node;

std::vector<Node> Tree() {
  std::vector<Node> tree = DeviceTree();
  tree.push_back(VaultTree());
  for (Node& node : IntegrationTree()) tree.push_back(std::move(node));
  for (Node& node : InstallerTree()) tree.push_back(std::move(node));
  return tree;
}

std::vector<frame::Group> RootGroups() {
  return {
      {"device", "This device:"},
      {"vault", "Vault records and operations:"},
      {"integrations", "Integrations (front ends for other programs):"},
  };
}

std::vector<FlagSpec> GlobalFlags() {
  std::string env_usage =
      fmt::format("environment: {} (default: the server.env setting)",
                  fmt::join(env::Builtin().Names(), ", "));
  return {
      Text("account",
           "account to use, by name or email (default set by qo auth switch)"),
      Text("env", std::move(env_usage)),
      Switch(
          "machine",
          "use this machine's identity instead of yours (also QO_MACHINE=1)"),
      {.name = "output",
       .def = "text",
       .usage = "output format: text or json",
       .choices = {"text", "json"}},
      Switch("no-wait",
             "return the ticket id at once instead of waiting (exit code 75)"),
      Text("timeout",
           "stop waiting for approval after this long, such as 20m: the "
           "request stays pending (exit code 75)"),
      Switch("cancel-request-on-timeout",
             "cancel the request when --timeout or a termination signal ends "
             "the wait (exit code 77)"),
      Text("reason",
           "why you make this request; approvers see it and the audit trail "
           "records it"),
      Switch("standalone",
             "run in this process with no daemon, for CI and containers"),
      {.name = "verbose",
       .shorthand = "v",
       .usage = "log more",
       .is_bool = true},
      {.name = "quiet",
       .shorthand = "q",
       .usage = "log errors only",
       .is_bool = true},
  };
}

}  // namespace qo::commands
