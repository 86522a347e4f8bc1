#include "commands/runs.h"
#include "frame/invocation.h"

#include "frame/config.h"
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

Json EntryJSON(const config::Key& key, const config::Value& value) {
  Json entry = Json::object();
  entry["key"] = key.name;
  if (key.is_bool) {
    entry["value"] = value.value == "true";
  } else {
    entry["value"] = value.value;
  }
  entry["set"] = value.set;
  return entry;
}

Status PrintEntry(frame::Invocation& inv, const config::Key& key,
                  const config::Value& value) {
  if (inv.json) return inv.PrintJSON(EntryJSON(key, value));
  return Fprintf(inv.Out(), "{}\n", value.value);
}

// After a change: the daemon note for a key the daemon reads, then the
// key's effective value.
Status ReportChange(frame::Invocation& inv, const config::Config& settings,
                    const std::string& name) {
  QO_ASSIGN_OR_RETURN(config::Key key, config::Lookup(name));
  QO_ASSIGN_OR_RETURN(config::Value value, settings.Get(name));
  if (key.daemon) {
    QO_TRY(Fprintf(inv.Err(),
                   "The daemon applies this at its next start. Run qo daemon "
                   "reload to apply it now.\n"));
  }
  if (inv.json) return inv.PrintJSON(EntryJSON(key, value));
  return Fprintf(inv.Out(), "{} = {}\n", name, value.value);
}

}  // namespace

Status RunConfigGet(frame::Invocation& inv, std::span<const std::string> args) {
  QO_TRY(WantArgs(args, 1));
  QO_ASSIGN_OR_RETURN(config::Config settings, inv.LoadConfig());
  QO_ASSIGN_OR_RETURN(config::Key key, config::Lookup(args[0]));
  QO_ASSIGN_OR_RETURN(config::Value value, settings.Get(args[0]));
  return PrintEntry(inv, key, value);
}

Status RunConfigSet(frame::Invocation& inv, std::span<const std::string> args) {
  QO_TRY(WantArgs(args, 2));
  QO_ASSIGN_OR_RETURN(config::Config settings, inv.LoadConfig());
  QO_TRY(settings.Set(args[0], args[1]));
  QO_TRY(settings.Save());
  return ReportChange(inv, settings, args[0]);
}

Status RunConfigUnset(frame::Invocation& inv,
                      std::span<const std::string> args) {
  QO_TRY(WantArgs(args, 1));
  QO_ASSIGN_OR_RETURN(config::Config settings, inv.LoadConfig());
  QO_ASSIGN_OR_RETURN(bool was_set, settings.Unset(args[0]));
  if (was_set) QO_TRY(settings.Save());
  return ReportChange(inv, settings, args[0]);
}

Status RunConfigList(frame::Invocation& inv,
                     std::span<const std::string> args) {
  QO_TRY(WantArgs(args, 0));
  QO_ASSIGN_OR_RETURN(config::Config settings, inv.LoadConfig());
  for (const std::string& name : settings.Unknown()) {
    QO_TRY(Fprintf(inv.Err(), "warning: {}: unknown key {}\n", settings.Path(),
                   name));
  }
  std::vector<config::Entry> entries = settings.Entries();
  if (inv.json) {
    Json list = Json::array();
    for (const config::Entry& entry : entries) {
      list.push_back(
          EntryJSON(entry.key, config::Value{entry.value, entry.set}));
    }
    return inv.PrintJSON(list);
  }
  for (const config::Entry& entry : entries) {
    QO_TRY(Fprintf(inv.Out(), "{:<20} = {}{}\n", entry.key.name, entry.value,
                   entry.set ? "" : "  (default)"));
  }
  return Ok();
}

}  // namespace qo::commands
