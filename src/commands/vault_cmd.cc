// The read-only vault commands: qo vault ls, stat, shared and starred.

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "commands/runs.h"
#include "commands/table.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "frame/humantime.h"
#include "frame/termtext.h"
#include "vault/qorid.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;
namespace vaultcatalog = ::quellora::vaultcatalog::v1;

Time NowOf(const Invocation& inv) {
  return inv.sys->now ? inv.sys->now()
                      : Time(std::chrono::system_clock::now().time_since_epoch());
}

// An absent time, or one past what a Timestamp spans, reads as the start of
// 1970.
std::string TimeText(const google::protobuf::Timestamp& ts, bool set) {
  if (!set) return "1970-01-01T00:00:00Z";
  return FormatUnixRFC3339(ts.seconds(), ts.nanos())
      .value_or("1970-01-01T00:00:00Z");
}

int64_t SecondsOf(const google::protobuf::Timestamp& ts, bool set) {
  if (!set || !TimestampInRange(ts.seconds(), ts.nanos())) return 0;
  return ts.seconds();
}

std::string KindWord(const vault::Target& t) {
  return t.IsDir() ? "folder" : t.node->record().kind();
}

}  // namespace

Status ListVaults(Invocation& inv, const vault::Browser& browser) {
  QO_ASSIGN_OR_RETURN(std::vector<vault::Vault> vaults, browser.Vaults(inv.ctx));
  Json list = Json::array();
  std::vector<std::vector<std::string>> rows = {{"ID", "LABEL", "ORG"}};
  for (const vault::Vault& v : vaults) {
    const vaultcatalog::VaultSummary& s = v.summary;
    Json one = Json::object();
    one["id"] = s.vault_id();
    one["label"] = s.label();
    one["org"] = v.org_name;
    one["org_id"] = v.org_id;
    one["custody"] = Custody(s.custody_class());
    one["status"] = VaultStatus(s.status());
    std::string access = TierOf(s.has_access() ? &s.access() : nullptr);
    if (!access.empty()) one["access"] = access;
    list.push_back(std::move(one));
    rows.push_back({s.vault_id(), s.label(), v.org_name});
  }
  if (inv.json) return inv.PrintJSON(list);
  if (vaults.empty()) {
    return termtext::Fprintf(inv.Err(), "This account sees no vault.\n");
  }
  return PrintTable(inv.Out(), rows);
}

Status DescribeVault(Invocation& inv, const vault::Browser& browser,
                     const std::string& vault_id) {
  QO_ASSIGN_OR_RETURN(auto d, browser.Describe(inv.ctx, vault_id));
  std::string label = d.label();
  if (label.empty()) {
    QO_ASSIGN_OR_RETURN(std::optional<vault::Vault> listed,
                        browser.VaultByID(inv.ctx, vault_id));
    if (listed) label = listed->summary.label();
  }
  const std::string access = TierOf(d.has_access() ? &d.access() : nullptr);
  const std::string custody = Custody(d.custody_class());
  const std::string status = VaultStatus(d.status());
  if (inv.json) {
    Json out = Json::object();
    out["access"] = access;
    out["custody"] = custody;
    out["id"] = vault_id;
    out["label"] = label;
    out["root_node_id"] = d.root_node_id();
    out["status"] = status;
    return inv.PrintJSON(out);
  }
  Writer& w = inv.Out();
  QO_TRY(termtext::Fprintf(w, "vault    {}\n", label));
  QO_TRY(termtext::Fprintf(w, "id       {}\n", vault_id));
  QO_TRY(termtext::Fprintf(w, "custody  {}\n", custody));
  QO_TRY(termtext::Fprintf(w, "status   {}\n", status));
  QO_TRY(termtext::Fprintf(w, "root     {}\n", d.root_node_id()));
  if (!access.empty()) QO_TRY(termtext::Fprintf(w, "access   {}\n", access));
  return Ok();
}

Status RunVaultLs(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  const std::string kind = inv.FlagValue("kind");
  if (args.empty()) {
    if (!kind.empty()) {
      return Failf("--kind selects the records of a folder: name the folder");
    }
    return ListVaults(inv, browser);
  }
  QO_ASSIGN_OR_RETURN(vault::Target folder, ResolveRef(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(std::vector<vault::vaulttypes::Node> children,
                      browser.Children(inv.ctx, folder));
  const std::string base = LinkBase(inv, browser, folder);
  const std::string address = Address(base, folder);

  // One link base serves every child: it depends only on the vault and its
  // organisation. A folder whose own path shows may still hold a child whose
  // label hides the path.
  std::string children_base = base;
  if (folder.PathOpens()) {
    for (const auto& child : children) {
      if (child.label().find('/') != std::string::npos) {
        vault::Target t = folder.Child(child);
        children_base = LinkBase(inv, browser, t);
        break;
      }
    }
  }

  // One target walks the children: each node is swapped into it in turn, so
  // that no child is copied and no target made per child.
  vault::Target t = folder.Child(vault::vaulttypes::Node());
  Json nodes = Json::array();
  std::vector<std::vector<std::string>> rows;
  rows.reserve(children.size());
  for (auto& child : children) {
    if (!kind.empty() && (child.is_dir() || child.record().kind() != kind)) continue;
    t.labels.back() = child.label();
    t.node->Swap(&child);
    std::string child_address = Address(children_base, t);
    if (inv.json) nodes.push_back(NodeOf(&*t.node, child_address));
    if (t.IsDir() && child_address.starts_with(t.vault_id)) child_address += "/";
    std::vector<std::string> row;
    row.reserve(2);
    row.push_back(KindWord(t));
    row.push_back(std::move(child_address));
    rows.push_back(std::move(row));
  }
  if (inv.json) {
    Json out = Json::object();
    out["nodes"] = std::move(nodes);
    out["ref"] = address;
    out["vault_id"] = folder.vault_id;
    return inv.PrintJSON(out);
  }
  if (rows.empty()) return termtext::Fprintf(inv.Err(), "{} is empty.\n", address);
  return PrintTable(inv.Out(), rows);
}

Status RunVaultStat(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsRoot()) return DescribeVault(inv, browser, target.vault_id);
  const std::string base = LinkBase(inv, browser, target);
  const std::string address = Address(base, target);
  const vault::vaulttypes::Node& node = *target.node;
  Json out = Json::object();
  out["node"] = NodeOf(&node, address);

  std::optional<vault::vaultbrowse::GetRecordResponse> record;
  if (!node.is_dir()) {
    QO_ASSIGN_OR_RETURN(record, browser.Record(inv.ctx, target));
    QO_ASSIGN_OR_RETURN(
        Json facts,
        RecordFacts(record->has_attested() ? &record->attested() : nullptr,
                    record->revision()));
    Json ordered = Json::object();
    ordered["created"] = TimeText(record->created_at(), record->has_created_at());
    ordered["kind"] = facts["kind"];
    ordered["revision"] = facts["revision"];
    ordered["team_signatures"] = facts["team_signatures"];
    ordered["updated"] = TimeText(record->updated_at(), record->has_updated_at());
    ordered["verified"] = facts["verified"];
    out["record"] = std::move(ordered);
  }
  out["ref"] = address;
  out["vault_id"] = target.vault_id;
  if (inv.json) return inv.PrintJSON(out);

  Writer& w = inv.Out();
  QO_TRY(termtext::Fprintf(w, "path       {}\n", address));
  QO_TRY(termtext::Fprintf(w, "id         {}\n", node.node_id()));
  if (node.is_dir()) return termtext::Fprintf(w, "kind       folder\n");
  const Time now = NowOf(inv);
  QO_TRY(termtext::Fprintf(w, "kind       {}\n", node.record().kind()));
  if (!node.record().description().empty()) {
    QO_TRY(termtext::Fprintf(w, "about      {}\n", node.record().description()));
  }
  QO_TRY(termtext::Fprintf(w, "revision   {}\n", record->revision()));
  QO_TRY(termtext::Fprintf(
      w, "created    {}\n",
      humantime::At(now, SecondsOf(record->created_at(), record->has_created_at()))));
  QO_TRY(termtext::Fprintf(
      w, "updated    {}\n",
      humantime::At(now, SecondsOf(record->updated_at(), record->has_updated_at()))));
  std::string access = TierOf(node.has_access() ? &node.access() : nullptr);
  if (access.empty() && record->has_access()) access = TierOf(&record->access());
  if (!access.empty()) QO_TRY(termtext::Fprintf(w, "access     {}\n", access));
  return termtext::Fprintf(
      w, "signatures {} team signatures, not verified by this version\n",
      out["record"]["team_signatures"].get<size_t>());
}

// The rows of qo vault shared and starred, with the labels of the vaults
// they name.
class Listed {
 public:
  static Result<Listed> NewListed(Invocation& inv, const vault::Browser& browser) {
    QO_ASSIGN_OR_RETURN(std::vector<vault::Vault> vaults, browser.Vaults(inv.ctx));
    Listed listed(inv, browser);
    for (const vault::Vault& v : vaults) {
      listed.labels_.emplace(v.summary.vault_id(), v.summary.label());
    }
    return listed;
  }

  // Keeps a label the listing itself gave for a vault the account does not
  // list.
  void Learn(const std::string& vault_id, const std::string& label) {
    std::string& known = labels_[vault_id];
    if (known.empty()) known = label;
  }

  std::string Label(const std::string& vault_id) {
    std::string& known = labels_[vault_id];
    if (!known.empty()) return known;
    auto described = browser_.Describe(inv_.ctx, vault_id);
    if (described && !described->label().empty()) {
      known = described->label();
    } else {
      known = vault_id;
    }
    return known;
  }

  void Add(const std::string& org_id, vault::Target target) {
    target.org_id = qorid::LastSegment(org_id);
    // The link base depends only on the organisation (and the environment's
    // web app), so one lookup serves every node of an organisation.
    std::string base;
    if (!target.PathOpens()) {
      auto known = bases_.find(target.org_id);
      if (known == bases_.end()) {
        known = bases_.emplace(target.org_id, LinkBase(inv_, browser_, target)).first;
      }
      base = known->second;
    }
    const std::string address = Address(base, target);
    Json row = Json::object();
    row["vault_id"] = target.vault_id;
    row["vault"] = Label(target.vault_id);
    row["org_id"] = org_id;
    row["node"] = NodeOf(target.node ? &*target.node : nullptr, address);
    cells_.push_back({KindWord(target), row["vault"].get<std::string>(),
                      target.node ? target.node->label() : "", address});
    rows_.push_back(std::move(row));
  }

  Status Print(std::string_view empty) {
    if (inv_.json) {
      Json list = Json::array();
      for (Json& row : rows_) list.push_back(row);
      return inv_.PrintJSON(list);
    }
    if (rows_.empty()) return termtext::Fprintf(inv_.Err(), "{}\n", empty);
    std::vector<std::vector<std::string>> table = {{"KIND", "VAULT", "NAME", "REF"}};
    table.insert(table.end(), cells_.begin(), cells_.end());
    return PrintTable(inv_.Out(), table);
  }

 private:
  Listed(Invocation& inv, const vault::Browser& browser)
      : inv_(inv), browser_(browser) {}

  Invocation& inv_;
  const vault::Browser& browser_;
  std::map<std::string, std::string> labels_;
  std::map<std::string, std::string> bases_;  // org id -> link base
  std::vector<Json> rows_;
  std::vector<std::vector<std::string>> cells_;
};

Status RunVaultShared(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(Listed listed, Listed::NewListed(inv, browser));
  QO_ASSIGN_OR_RETURN(std::vector<std::string> orgs, browser.OrgIDs(inv.ctx));
  for (const std::string& org : orgs) {
    QO_ASSIGN_OR_RETURN(std::vector<vaultcatalog::SharedNode> shared,
                        browser.Shared(inv.ctx, org));
    for (const vaultcatalog::SharedNode& s : shared) {
      listed.Learn(s.vault_id(), s.vault_label());
      QO_ASSIGN_OR_RETURN(
          vault::Target target,
          browser.Resolve(inv.ctx, ref::ByNode(s.vault_id(), s.node().node_id())));
      listed.Add(org, std::move(target));
    }
  }
  return listed.Print("No one shared a folder or a record with you.");
}

Status RunVaultStarred(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(Listed listed, Listed::NewListed(inv, browser));
  QO_ASSIGN_OR_RETURN(std::vector<std::string> orgs, browser.OrgIDs(inv.ctx));
  for (const std::string& org : orgs) {
    QO_ASSIGN_OR_RETURN(auto starred, browser.Starred(inv.ctx, org));
    for (const auto& s : starred) {
      vault::Target target;
      target.vault_id = s.vault_id();
      target.labels.assign(s.label_path().begin(), s.label_path().end());
      target.truncated = s.path_truncated();
      target.node = s.node();
      listed.Add(org, std::move(target));
    }
  }
  return listed.Print("You starred no folder or record. qo vault star adds one.");
}

}  // namespace qo::commands
