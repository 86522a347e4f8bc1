// qo vault grant ls, add and rm: the grants set on one node, with grantees
// named by e-mail, group name or qor identifier.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/runs.h"
#include "frame/cli.h"
#include "commands/table.h"
#include "commands/vault_ref.h"
#include "frame/termtext.h"
#include "keys/foundation/tier.h"
#include "vault/people.h"
#include "vault/qorid.h"

namespace qo::commands {

using frame::Invocation;
using Args = std::span<const std::string>;

std::string GranteeKind(std::string_view grantee_id) {
  const std::string kind = qorid::KindOf(grantee_id);
  if (kind == "usr") return "user";
  if (kind == "sa") return "service account";
  return kind;
}

// The e-mails and group names of the organisation that holds the target's
// vault; none when they cannot be listed, so that the ids show instead.
std::optional<std::map<std::string, std::string>> Names(
    Invocation& inv, const vault::Browser& browser, const vault::Target& target) {
  Result<std::string> org = browser.OrgOf(inv.ctx, target.vault_id);
  if (!org) {
    if (inv.log) {
      inv.log->Debug("no org for the grantee names",
                     {{"vault_id", target.vault_id}, {"error", org.error()}});
    }
    return std::nullopt;
  }
  Result<people::Directory> directory = people::DirectoryOf(inv);
  if (!directory) return std::nullopt;
  auto names = directory->Names(inv.ctx, *org);
  if (!names) {
    if (inv.log) {
      inv.log->Debug("grantee names unavailable",
                     {{"org_id", *org}, {"error", names.error()}});
    }
    return std::nullopt;
  }
  return std::move(*names);
}

// The grantee ids of the --to words, in their order.
Result<std::vector<std::string>> Grantees(Invocation& inv,
                                          const vault::Browser& browser,
                                          const vault::Target& target) {
  const std::vector<std::string> words =
      inv.cmd != nullptr ? inv.cmd->GetStringArray("to") : std::vector<std::string>{};
  if (words.empty()) return Failf("name who with --to <email|group name|qor>");
  QO_ASSIGN_OR_RETURN(std::string org, browser.OrgOf(inv.ctx, target.vault_id));
  QO_ASSIGN_OR_RETURN(people::Directory directory, people::DirectoryOf(inv));
  std::vector<std::string> ids;
  for (const std::string& word : words) {
    QO_ASSIGN_OR_RETURN(std::string id, directory.Find(inv.ctx, org, word));
    ids.push_back(std::move(id));
  }
  return ids;
}

namespace {

std::string Joined(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, ", "));
}

}  // namespace

Status RunGrantLs(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(auto grants, browser.Grants(inv.ctx, target));
  const auto names = Names(inv, browser, target);
  Json list = Json::array();
  std::vector<std::vector<std::string>> rows = {{"TIER", "KIND", "GRANTEE"}};
  for (const auto& g : grants) {
    Json one = Json::object();
    one["grantee_id"] = g.grantee_id();
    std::string shown = g.grantee_id();
    if (names) {
      auto it = names->find(g.grantee_id());
      if (it != names->end()) {
        one["grantee"] = it->second;
        shown = it->second;
      }
    }
    one["kind"] = GranteeKind(g.grantee_id());
    one["tier"] = authz::TierWord(static_cast<int>(g.tier()));
    if (!g.granted_by().empty()) one["granted_by"] = g.granted_by();
    if (g.has_updated_at()) {
      std::string updated = JSONTime(&g.updated_at());
      if (!updated.empty()) one["updated"] = updated;
    }
    rows.push_back({one["tier"].get<std::string>(), one["kind"].get<std::string>(),
                    shown});
    list.push_back(std::move(one));
  }
  if (inv.json) return inv.PrintJSON(list);
  const std::string address = Address(LinkBase(inv, browser, target), target);
  if (grants.empty()) {
    return termtext::Fprintf(inv.Err(), "{} has no grants of its own.\n", address);
  }
  return PrintTable(inv.Out(), rows);
}

Status RunGrantAdd(Invocation& inv, Args args) {
  const std::string word = inv.FlagValue("tier");
  QO_ASSIGN_OR_RETURN(authz::Tier tier, authz::ParseGrantTier(word));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(std::vector<std::string> ids, Grantees(inv, browser, target));
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_TRY(editor.Grant(inv.ctx, target, ids, tier));
  const std::string address = Address(LinkBase(inv, browser, target), target);
  Json out = Json::object();
  out["grantee_ids"] = ids;
  out["ref"] = address;
  out["tier"] = word;
  return Changed(inv, out,
                 fmt::format("Granted {} on {} to {}.", word, address,
                             Joined(inv.cmd->GetStringArray("to"))));
}

Status RunGrantRm(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(std::vector<std::string> ids, Grantees(inv, browser, target));
  QO_ASSIGN_OR_RETURN(auto grants, browser.Grants(inv.ctx, target));
  const std::vector<std::string> words = inv.cmd->GetStringArray("to");
  for (size_t i = 0; i < ids.size(); ++i) {
    bool held = false;
    for (const auto& g : grants) held = held || g.grantee_id() == ids[i];
    if (!held) {
      return Failf("{} has no grant on {}: qo vault grant ls lists them", words[i],
                   target.Display());
    }
  }
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  for (const std::string& id : ids) QO_TRY(editor.Revoke(inv.ctx, target, id));
  const std::string address = Address(LinkBase(inv, browser, target), target);
  Json out = Json::object();
  out["grantee_ids"] = ids;
  out["ref"] = address;
  return Changed(inv, out, fmt::format("Removed the grants of {} on {}.",
                                       Joined(words), address));
}

}  // namespace qo::commands
