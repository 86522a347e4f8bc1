// The commands that organise a vault's tree: star, unstar, mkdir, mv,
// rename, rmdir, default-folder, and rm, whose delete of a record goes to
// the vault's approvers.

#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/runs.h"
#include "frame/cli.h"
#include "commands/submit.h"
#include "commands/table.h"
#include "commands/vault_ref.h"
#include "frame/termtext.h"
#include "quellora/vaultuse/v1/delete.pb.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

std::string Entries(size_t n) {
  return n == 1 ? "1 entry" : fmt::format("{} entries", n);
}

Status Star(Invocation& inv, Args args, bool starred) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_TRY(editor.Star(inv.ctx, target, starred));
  const std::string address = Address(LinkBase(inv, browser, target), target);
  Json out = Json::object();
  out["ref"] = address;
  out["starred"] = starred;
  return Changed(inv, out,
                 fmt::format("{} {}.", starred ? "Starred" : "Unstarred", address));
}

}  // namespace

Status RunVaultStar(Invocation& inv, Args args) { return Star(inv, args, true); }
Status RunVaultUnstar(Invocation& inv, Args args) { return Star(inv, args, false); }

Status RunVaultMkdir(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(ref::Ref path, NewNodePath(args[0], "folder"));
  const bool parents = inv.cmd != nullptr && inv.cmd->GetBool("parents");
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target parent,
                      browser.Resolve(inv.ctx, ref::ByNode(path.vault_id, "")));
  ref::Ref walked;
  walked.vault_id = path.vault_id;
  for (size_t i = 0; i < path.path.size(); ++i) {
    const std::string& label = path.path[i];
    const bool last = i + 1 == path.path.size();
    walked.path.push_back(label);
    Result<vault::Target> found = browser.Resolve(inv.ctx, walked);
    if (found) {
      if (last && !parents) return Failf("{} exists", found->Display());
      if (!found->IsDir()) return Failf("{} is a record, not a folder", found->Display());
      parent = std::move(*found);
      continue;
    }
    if (CodeOf(found.error()) != Code::kNotFound) return Fail(std::move(found).error());
    if (!last && !parents) {
      return Failf("{} holds no folder {}: add --parents to create it",
                   parent.Display(), Q(label));
    }
    QO_ASSIGN_OR_RETURN(parent, editor.Mkdir(inv.ctx, parent, label));
  }
  Json out = Json::object();
  out["id"] = parent.NodeID();
  out["ref"] = parent.Display();
  return Changed(inv, out, fmt::format("Created {}/.", parent.Display()));
}

Status RunVaultMv(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_ASSIGN_OR_RETURN(vault::Target dest, ResolveRef(inv, browser, args[1]));
  if (target.IsRoot()) return Failf("a vault's root cannot move");
  if (!dest.IsDir()) return Failf("{} is a record: move into a folder", dest.Display());
  if (dest.vault_id != target.vault_id) {
    return Failf("a node moves within its own vault only");
  }
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_TRY(editor.Move(inv.ctx, target, dest));
  vault::Target moved = dest.Child(*target.node);
  const std::string address = Address(LinkBase(inv, browser, moved), moved);
  Json out = Json::object();
  out["id"] = target.NodeID();
  out["ref"] = address;
  return Changed(inv, out,
                 fmt::format("Moved {} to {}.", target.Display(), address));
}

Status RunVaultRename(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsRoot()) return Failf("a vault's root has no label to rename here");
  const std::string& label = args[1];
  if (label.empty() || label.find('/') != std::string::npos) {
    return Failf("{} is not a label: a label is not empty and holds no /", Q(label));
  }
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_TRY(editor.Rename(inv.ctx, target, label));
  vault::Target renamed = target;
  if (renamed.labels.empty()) {
    renamed.labels.push_back(label);
  } else {
    renamed.labels.back() = label;
  }
  renamed.node->set_label(label);
  const std::string address = Address(LinkBase(inv, browser, renamed), renamed);
  Json out = Json::object();
  out["id"] = target.NodeID();
  out["ref"] = address;
  return Changed(inv, out,
                 fmt::format("Renamed {} to {}.", target.Display(), address));
}

Status RunVaultRmdir(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsRoot()) return Failf("a vault's root cannot be deleted");
  if (!target.IsDir()) {
    return Failf("{} is a record: qo vault rm deletes a record", target.Display());
  }
  if (target.node->is_lost_found()) {
    return Failf("a vault's lost+found cannot be deleted");
  }
  QO_ASSIGN_OR_RETURN(auto children, browser.Children(inv.ctx, target));
  const bool force = inv.cmd != nullptr && inv.cmd->GetBool("force");
  if (!children.empty() && !force) {
    return Failf(
        "{} holds {}. Move them first, or add --force to move them to "
        "lost+found",
        target.Display(), Entries(children.size()));
  }
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_ASSIGN_OR_RETURN(auto deleted, editor.Rmdir(inv.ctx, target));
  const uint64_t moved = deleted.reparented_child_count();
  Json out = Json::object();
  out["moved_to_lost_found"] = moved;
  out["ref"] = target.Display();
  if (moved > 0) {
    return Changed(inv, out,
                   fmt::format("Deleted {}. Moved {} to lost+found.",
                               target.Display(), Entries(moved)));
  }
  return Changed(inv, out, fmt::format("Deleted {}.", target.Display()));
}

Status ListDefaultFolders(Invocation& inv, const vault::Browser& browser,
                          const std::string& vault_id) {
  QO_ASSIGN_OR_RETURN(auto described, browser.Describe(inv.ctx, vault_id));
  Json list = Json::array();
  std::vector<std::vector<std::string>> rows = {{"CATEGORY", "FOLDER"}};
  for (const auto& folder : described.category_folders()) {
    std::string path = vault_id;
    for (const auto& node : folder.default_path()) path += "/" + node.label();
    Json row = Json::object();
    row["category"] = CategoryName(folder.category());
    row["ref"] = path;
    rows.push_back({row["category"].get<std::string>(), path});
    list.push_back(std::move(row));
  }
  if (inv.json) return inv.PrintJSON(list);
  if (rows.size() == 1) {
    return termtext::Fprintf(
        inv.Err(),
        "Vault {} has no default folder: new records go where they are "
        "created.\n",
        vault_id);
  }
  return PrintTable(inv.Out(), rows);
}

Status RunVaultDefaultFolder(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  const std::string word = inv.FlagValue("category");
  if (word.empty() && !(inv.cmd != nullptr && inv.cmd->Changed("category"))) {
    return ListDefaultFolders(inv, browser, target.vault_id);
  }
  QO_ASSIGN_OR_RETURN(vault::vaulttypes::ResourceCategory category,
                      ParseCategory(word));
  if (!target.IsDir()) return Failf("{} is a record: name a folder", target.Display());
  QO_ASSIGN_OR_RETURN(vault::Editor editor, vault::EditorOf(inv));
  QO_TRY(editor.SetDefaultFolder(inv.ctx, target, category));
  const std::string address = Address(LinkBase(inv, browser, target), target);
  Json out = Json::object();
  out["category"] = word;
  out["ref"] = address;
  return Changed(inv, out,
                 fmt::format("New {} records created at the root of vault {} now go to {}.",
                             word, target.vault_id, address));
}

Status RunVaultRm(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  if (target.IsDir()) {
    return Failf("{} is a folder: qo vault rmdir deletes a folder", target.Display());
  }
  const std::string address = Address(LinkBase(inv, browser, target), target);
  ::quellora::vaultuse::v1::DeleteRequest request;
  request.mutable_base()->set_vault_id(target.vault_id);
  request.mutable_base()->set_secret_id(target.NodeID());
  QO_TRY(Submit(inv, "/quellora.vaultuse.v1.VaultUseService/Delete", request, "",
                address));
  Json out = Json::object();
  out["id"] = target.NodeID();
  out["ref"] = address;
  return Changed(inv, out, fmt::format("Deleted {}.", address));
}

}  // namespace qo::commands
