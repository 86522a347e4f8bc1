/*
 * Resolves parsed vault references to targets and carries out reads and edits on them through
 * remote services. Browser does the reading: Resolve turns a reference into a Target, which the
 * listing and record calls and the Editor's edits then take. Listings go through page::Collect,
 * with PageOf turning each answer into one page, and failures are wrapped with words that say what
 * was being done. In a Target an unset node means the root of the vault, and most requests express
 * the root either by its own id or by leaving the locator out. The builders at the end connect
 * both classes to the generated clients over a given sender or the daemon's proxy.
 */
#include "vault/vault.h"

#include "base/strings.h"
#include "daemon/browser.h"
#include "keys/foundation/page.h"

namespace qo::vault {
namespace {

using page::PageParams;

// The generated clients behind the abstract operations.
class RemoteOrgs final : public OrgLister {
 public:
  explicit RemoteOrgs(svc::OrgServiceClient client)
      : client_(std::move(client)) {}
  Result<orgsvc::ListOrganizationsResponse> ListOrganizations(
      const Context& ctx,
      const orgsvc::ListOrganizationsRequest& req) const override {
    return client_.ListOrganizations(ctx, req);
  }

 private:
  svc::OrgServiceClient client_;
};

class RemoteCatalog final : public CatalogReader {
 public:
  explicit RemoteCatalog(svc::VaultCatalogServiceClient client)
      : client_(std::move(client)) {}
  Result<vaultcatalog::ListSharedWithMeResponse> ListSharedWithMe(
      const Context& ctx,
      const vaultcatalog::ListSharedWithMeRequest& req) const override {
    return client_.ListSharedWithMe(ctx, req);
  }
  Result<vaultcatalog::ListStarredNodesResponse> ListStarredNodes(
      const Context& ctx,
      const vaultcatalog::ListStarredNodesRequest& req) const override {
    return client_.ListStarredNodes(ctx, req);
  }
  Result<vaultcatalog::ListVaultsResponse> ListVaults(
      const Context& ctx,
      const vaultcatalog::ListVaultsRequest& req) const override {
    return client_.ListVaults(ctx, req);
  }

 private:
  svc::VaultCatalogServiceClient client_;
};

// One class serves both the reading and the writing interface, so Browser and Editor can each hold
// it behind the interface they need.
class RemoteBrowse final : public BrowseReader, public BrowseWriter {
 public:
  explicit RemoteBrowse(svc::VaultBrowseServiceClient client)
      : client_(std::move(client)) {}
// Each use defines an override that passes one call through unchanged. The request and response
// types are formed from the method's name, so an operation added here must follow that naming;
// override makes the compiler reject one that neither interface declares.
#define QO_FORWARD(Method)                                         \
  Result<vaultbrowse::Method##Response> Method(                    \
      const Context& ctx, const vaultbrowse::Method##Request& req) \
      const override {                                             \
    return client_.Method(ctx, req);                               \
  }
  QO_FORWARD(DescribeVault)
  QO_FORWARD(GetNode)
  QO_FORWARD(GetRecord)
  QO_FORWARD(ListGrants)
  QO_FORWARD(ListNodes)
  QO_FORWARD(CreateFolder)
  QO_FORWARD(DeleteFolder)
  QO_FORWARD(DeleteGrant)
  QO_FORWARD(MoveNode)
  QO_FORWARD(PutGrants)
  QO_FORWARD(RenameNode)
  QO_FORWARD(SetDefaultFolder)
  QO_FORWARD(SetNodeStarred)
#undef QO_FORWARD

 private:
  svc::VaultBrowseServiceClient client_;
};

// One page of a listing: the items of `Repeated` taken out of the answer.
template <typename T, typename Resp, typename Items>
Result<std::optional<page::Page<T>>> PageOf(Result<Resp> answer, Items items) {
  // A failed answer passes through without added context; the callers wrap it once, after the
  // whole listing has ended.
  if (!answer) return Fail(std::move(answer).error());
  page::Page<T> page;
  page.items.reserve(items(*answer)->size());
  // The items are moved out of the answer, which this function owns, so large listings are not
  // copied.
  for (T& item : *items(*answer)) page.items.push_back(std::move(item));
  page.next_cursor = std::move(*answer->mutable_next_cursor());
  return page;
}

}  // namespace

// ---------------------------------------------------------------------------
// Targets and locators.

std::string Target::Display() const {
  // Joins the vault id and the labels with slashes: labels "a" and "b" in vault V give V/a/b. If
  // the path was cut short, an ellipsis takes the place of the missing upper part, as in V/…/a/b.
  std::string out = vault_id;
  if (truncated) out += "/\u2026";
  for (const std::string& label : labels) {
    out += "/";
    out += label;
  }
  return out;
}

// Tells whether the displayed path can be typed back to reach the same node. A truncated path
// lacks its upper labels, and a label "a/b" would read as a folder "a" that holds "b".
bool Target::PathOpens() const {
  if (truncated) return false;
  for (const std::string& label : labels) {
    if (label.find('/') != std::string::npos) return false;
  }
  return true;
}

// Falls back to the root's id when no node is set, so requests that need a node id work for the
// root as well. The reference points into the target and must not outlive it.
const std::string& Target::NodeID() const {
  return node ? node->node_id() : root_node_id;
}

// Copies the node first, so that the caller's listing stays intact, and then goes through the
// moving overload.
Target Target::Child(const vaulttypes::Node& child) const {
  return Child(vaulttypes::Node(child));
}

// The child takes over the parent's vault fields and its truncated mark, because a path cut short
// above the parent is cut short for the child too.
Target Target::Child(vaulttypes::Node&& child) const {
  Target t;
  t.vault_id = vault_id;
  t.vault_label = vault_label;
  // Reserving one place more than the parent has lets the copy and the added label share a single
  // allocation.
  t.labels.reserve(labels.size() + 1);
  t.labels = labels;
  // The label has to be read before the node is moved from below.
  t.labels.push_back(child.label());
  t.truncated = truncated;
  // Nodes of one listing share no arena, so the move swaps and copies
  // nothing.
  t.node.emplace(std::move(child));
  t.org_id = org_id;
  t.root_node_id = root_node_id;
  return t;
}

// The field is called parent_node_id, but GetNode and DeleteFolder also take this locator, and
// there the id names the node itself.
vaultbrowse::NodeLocator ByID(std::string_view node_id) {
  vaultbrowse::NodeLocator locator;
  locator.set_parent_node_id(std::string(node_id));
  return locator;
}

// No labels means the root, which is expressed by having no locator at all. Labels "a" and "b"
// give a path of two segments, top folder first.
std::optional<vaultbrowse::NodeLocator> Locator(
    const std::vector<std::string>& labels) {
  if (labels.empty()) return std::nullopt;
  vaultbrowse::NodeLocator locator;
  for (const std::string& label : labels) {
    locator.mutable_label_path()->add_segments(label);
  }
  return locator;
}

// ---------------------------------------------------------------------------
// Browser.

Result<orgsvc::ListOrganizationsResponse> Browser::Orgs(
    const Context& ctx) const {
  orgsvc::ListOrganizationsRequest req;
  req.mutable_base();  // present and empty: the request is 12 00
  auto orgs = orgs_->ListOrganizations(ctx, req);
  if (!orgs)
    return Fail(Wrap(std::move(orgs).error(), "listing the organizations"));
  return orgs;
}

// Keeps the order of the answer, which decides in what order OrgOf searches.
Result<std::vector<std::string>> Browser::OrgIDs(const Context& ctx) const {
  QO_ASSIGN_OR_RETURN(orgsvc::ListOrganizationsResponse orgs, Orgs(ctx));
  std::vector<std::string> ids;
  for (const auto& org : orgs.organizations()) ids.push_back(org.id());
  return ids;
}

// Lists the vaults of one organization after another. A failure in any of them fails the whole
// call, so a returned list is never silently short of one organization's vaults.
Result<std::vector<Vault>> Browser::Vaults(const Context& ctx) const {
  QO_ASSIGN_OR_RETURN(orgsvc::ListOrganizationsResponse orgs, Orgs(ctx));
  std::vector<Vault> vaults;
  for (const auto& org : orgs.organizations()) {
    auto summaries = page::Collect<vaultcatalog::VaultSummary>(
        [&](const PageParams* params) {
          // The request is built afresh for each page, so nothing of the previous page carries
          // over.
          vaultcatalog::ListVaultsRequest req;
          req.mutable_base()->set_org_qor(org.id());
          // Null parameters leave the page field unset in the request.
          if (params) *req.mutable_base()->mutable_page() = *params;
          return PageOf<vaultcatalog::VaultSummary>(
              catalog_->ListVaults(ctx, req),
              [](auto& r) { return r.mutable_vaults(); });
        });
    if (!summaries) {
      return Fail(Wrapf(std::move(summaries).error(),
                        "listing the vaults of org {}", org.id()));
    }
    // The summary is moved, but the organization's id and name are copied, as each of its vaults
    // needs them.
    for (auto& summary : *summaries) {
      vaults.push_back(Vault{org.id(), org.name(), std::move(summary)});
    }
  }
  return vaults;
}

// Reads the full vault listing of every organization to find one id. A vault that is not listed
// gives success with an empty optional, so callers can tell it from a failed listing.
Result<std::optional<Vault>> Browser::VaultByID(
    const Context& ctx, std::string_view vault_id) const {
  QO_ASSIGN_OR_RETURN(std::vector<Vault> vaults, Vaults(ctx));
  for (Vault& vault : vaults) {
    if (vault.summary.vault_id() == vault_id) return std::move(vault);
  }
  return std::optional<Vault>();
}

// Looks first among the listed vaults and only then among the nodes others shared. With three
// organizations the first search takes at least 1 + 3 calls, and a vault found in neither costs at
// least another 1 + 3.
Result<std::string> Browser::OrgOf(const Context& ctx,
                                   std::string_view vault_id) const {
  QO_ASSIGN_OR_RETURN(std::optional<Vault> held, VaultByID(ctx, vault_id));
  if (held) return held->org_id;
  QO_ASSIGN_OR_RETURN(std::vector<std::string> orgs, OrgIDs(ctx));
  for (const std::string& org : orgs) {
    QO_ASSIGN_OR_RETURN(std::vector<vaultcatalog::SharedNode> shared,
                        Shared(ctx, org));
    // The first organization with a shared node of this vault is the answer; later ones are not
    // asked.
    for (const auto& node : shared) {
      if (node.vault_id() == vault_id) return org;
    }
  }
  // Unlike VaultByID, finding nothing is an error here, since the caller needs an organization to
  // go on with.
  return Failf("no org of this account holds vault {}", vault_id);
}

// Collects all pages for a single organization; nodes of several vaults can be among them, which
// is why OrgOf compares vault ids.
Result<std::vector<vaultcatalog::SharedNode>> Browser::Shared(
    const Context& ctx, std::string_view org_id) const {
  auto shared =
      page::Collect<vaultcatalog::SharedNode>([&](const PageParams* params) {
        vaultcatalog::ListSharedWithMeRequest req;
        req.mutable_base()->set_org_qor(std::string(org_id));
        if (params) *req.mutable_base()->mutable_page() = *params;
        return PageOf<vaultcatalog::SharedNode>(
            catalog_->ListSharedWithMe(ctx, req),
            [](auto& r) { return r.mutable_shared_nodes(); });
      });
  if (!shared) {
    return Fail(Wrapf(std::move(shared).error(),
                      "listing what others shared with you in org {}", org_id));
  }
  return shared;
}

// Follows the same paging as Shared, again for one organization at a time.
Result<std::vector<vaulttypes::StarredNode>> Browser::Starred(
    const Context& ctx, std::string_view org_id) const {
  auto starred =
      page::Collect<vaulttypes::StarredNode>([&](const PageParams* params) {
        vaultcatalog::ListStarredNodesRequest req;
        req.mutable_base()->set_org_qor(std::string(org_id));
        if (params) *req.mutable_base()->mutable_page() = *params;
        return PageOf<vaulttypes::StarredNode>(
            catalog_->ListStarredNodes(ctx, req),
            [](auto& r) { return r.mutable_nodes(); });
      });
  if (!starred) {
    return Fail(Wrapf(std::move(starred).error(),
                      "listing your stars in org {}", org_id));
  }
  return starred;
}

Result<std::vector<vaultbrowse::Grant>> Browser::Grants(
    const Context& ctx, const Target& target) const {
  auto grants =
      page::Collect<vaultbrowse::Grant>([&](const PageParams* params) {
        vaultbrowse::ListGrantsRequest req;
        req.mutable_base()->set_vault_id(target.vault_id);
        // For the root this sends the root's own id, so the target must have been resolved before.
        req.mutable_base()->set_node_id(target.NodeID());
        // This request calls its paging field page_params, where the other listings call it page.
        if (params) *req.mutable_base()->mutable_page_params() = *params;
        return PageOf<vaultbrowse::Grant>(
            browse_->ListGrants(ctx, req),
            [](auto& r) { return r.mutable_grants(); });
      });
  if (!grants) {
    return Fail(Wrapf(std::move(grants).error(), "listing the grants on {}",
                      target.Display()));
  }
  return grants;
}

Result<vaultbrowse::DescribeVaultResponse> Browser::Describe(
    const Context& ctx, std::string_view vault_id) const {
  vaultbrowse::DescribeVaultRequest req;
  req.mutable_base()->set_vault_id(std::string(vault_id));
  auto vault = browse_->DescribeVault(ctx, req);
  if (!vault) {
    // Only this code gets new words, and it is kept as kNotFound so that callers can still test
    // for it. Other failures keep the service's text with context in front.
    if (CodeOf(vault.error()) == Code::kNotFound) {
      // The service's own words would not tell the user what to do.
      return Fail(Error::Rpc(
          Code::kNotFound,
          fmt::format("this account sees no vault {}: qo vault ls lists the "
                      "vaults",
                      vault_id)));
    }
    return Fail(Wrapf(std::move(vault).error(), "reading vault {}", vault_id));
  }
  return vault;
}

// The locator alone decides which folder is listed. The target supplies the vault id and the name
// used in an error, so callers have to pass a pair that belongs together.
Result<std::vector<vaulttypes::Node>> Browser::List(
    const Context& ctx, const Target& target,
    const std::optional<vaultbrowse::NodeLocator>& locator) const {
  auto children =
      page::Collect<vaulttypes::Node>([&](const PageParams* params) {
        vaultbrowse::ListNodesRequest req;
        req.mutable_base()->set_vault_id(target.vault_id);
        // Without a locator the request asks for the children of the root.
        if (locator) *req.mutable_base()->mutable_locator() = *locator;
        if (params) *req.mutable_base()->mutable_page() = *params;
        return PageOf<vaulttypes::Node>(
            browse_->ListNodes(ctx, req),
            [](auto& r) { return r.mutable_children(); });
      });
  if (!children) {
    return Fail(
        Wrapf(std::move(children).error(), "listing {}", target.Display()));
  }
  return children;
}

// The vault is read first, because the root's id is needed both for the result and to recognize a
// reference to the root. After that a node id takes precedence over a path, and with neither the
// target is the root.
Result<Target> Browser::Resolve(const Context& ctx, const ref::Ref& ref) const {
  QO_ASSIGN_OR_RETURN(vaultbrowse::DescribeVaultResponse vault,
                      Describe(ctx, ref.vault_id));
  Target target;
  target.vault_id = ref.vault_id;
  target.vault_label = vault.label();
  target.root_node_id = vault.root_node_id();

  // An id equal to the root's needs no lookup: the target keeps its node unset, which is how the
  // root is told apart everywhere else.
  if (!ref.node_id.empty() && ref.node_id != target.root_node_id) {
    vaultbrowse::GetNodeRequest req;
    req.mutable_base()->set_vault_id(ref.vault_id);
    *req.mutable_base()->mutable_locator() = ByID(ref.node_id);
    auto node = browse_->GetNode(ctx, req);
    if (!node) {
      return Fail(Wrapf(std::move(node).error(), "reading node {} of vault {}",
                        ref.node_id, ref.vault_id));
    }
    // Without a node the target would silently be the vault's root.
    if (!node->has_node() || node->node().node_id().empty()) {
      return Failf("reading node {} of vault {}: the answer names no node",
                   ref.node_id, ref.vault_id);
    }
    target.node = std::move(*node->mutable_node());
    // Labels and the truncated mark come from the answer; ref.path is not read on this branch.
    target.labels.assign(node->label_path().begin(), node->label_path().end());
    target.truncated = node->path_truncated();
    return target;
  }
  if (ref.path.empty()) return target;

  // Splits the path into the folder to list and the label to find. For "a", "b", "c" the parent
  // gets labels "a" and "b" and the search is for "c"; for "a" alone the parent has no labels and
  // the root is listed. The parent's node stays unset even when it is not the root, so here it
  // serves only for its labels and vault fields, not for its NodeID.
  Target parent = target;
  parent.labels.assign(ref.path.begin(), ref.path.end() - 1);
  const std::string& last = ref.path.back();
  // The whole folder is read, not just up to the first match, so that a second node with the same
  // label is noticed.
  QO_ASSIGN_OR_RETURN(std::vector<vaulttypes::Node> children,
                      List(ctx, parent, Locator(parent.labels)));
  // These point into children, which must not change while they are in use.
  std::vector<const vaulttypes::Node*> matches;
  for (const auto& child : children) {
    if (child.label() == last) matches.push_back(&child);
  }
  // Picking one of several equal labels could lead a later edit to the wrong node, so the choice
  // goes back to the user.
  if (matches.size() > 1) {
    return Failf("{} nodes in {} are labeled {}: name one by its link",
                 matches.size(), parent.Display(), Q(last));
  }
  // Carries the not-found code, so callers can tell a missing name from a failed listing.
  if (matches.empty()) {
    return Fail(
        Error::Rpc(Code::kNotFound,
                   fmt::format("{} holds no {}", parent.Display(), Q(last))));
  }
  // Later requests address the node by its id, and an empty one would name nothing.
  if (matches[0]->node_id().empty()) {
    return Failf("listing {}: the answer holds {} without a node id",
                 parent.Display(), Q(last));
  }
  // Child copies the node, so the target stays valid after the listing is gone.
  return parent.Child(*matches[0]);
}

// Refuses a record before any remote call is made.
Result<std::vector<vaulttypes::Node>> Browser::Children(
    const Context& ctx, const Target& target) const {
  if (!target.IsDir()) {
    return Failf("{} is a record, not a folder: qo vault stat shows it",
                 target.Display());
  }
  std::optional<vaultbrowse::NodeLocator> locator;
  // Lists by id and not by labels, so a folder whose path is truncated or has a slash in a label
  // is still found. The root goes without a locator.
  if (target.node) locator = ByID(target.node->node_id());
  return List(ctx, target, locator);
}

// The counterpart of Children: a folder is refused here without a remote call.
Result<vaultbrowse::GetRecordResponse> Browser::Record(
    const Context& ctx, const Target& target) const {
  if (target.IsDir()) {
    return Failf("{} is a folder, not a record", target.Display());
  }
  vaultbrowse::GetRecordRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_node_id(target.NodeID());
  auto record = browse_->GetRecord(ctx, req);
  if (!record) {
    return Fail(
        Wrapf(std::move(record).error(), "reading {}", target.Display()));
  }
  return record;
}

// ---------------------------------------------------------------------------
// Editor.

namespace {

// The locator of a folder by its id; none for the root.
std::optional<vaultbrowse::NodeLocator> FolderLocator(const Target& target) {
  // Looks at the node and not at the labels, so it is meant for resolved targets, where an unset
  // node can only be the root.
  if (!target.node) return std::nullopt;
  return ByID(target.node->node_id());
}

// Drops the body of a successful answer, for edits whose callers need to know only whether they
// worked.
template <typename Resp>
Status Done(Result<Resp> answer, std::string context) {
  if (!answer) return Fail(Wrap(std::move(answer).error(), context));
  return Ok();
}

}  // namespace

// The same request sets the star or clears it, depending on the flag.
Status Editor::Star(const Context& ctx, const Target& target,
                    bool starred) const {
  vaultbrowse::SetNodeStarredRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_node_id(target.NodeID());
  req.mutable_base()->set_starred(starred);
  return Done(browse_->SetNodeStarred(ctx, req),
              fmt::format("starring {}", target.Display()));
}

// Returns a target for the new folder without reading it back, so the caller can use it at once as
// the parent of another folder.
Result<Target> Editor::Mkdir(const Context& ctx, const Target& parent,
                             std::string_view label) const {
  vaultbrowse::CreateFolderRequest req;
  req.mutable_base()->set_vault_id(parent.vault_id);
  req.mutable_base()->set_label(std::string(label));
  if (auto locator = FolderLocator(parent)) {
    *req.mutable_base()->mutable_locator() = *locator;
  }
  auto created = browse_->CreateFolder(ctx, req);
  if (!created) {
    return Fail(Wrapf(std::move(created).error(), "creating {}/{}",
                      parent.Display(), label));
  }
  // A folder without an id could not be named by any later call.
  if (created->node_id().empty()) {
    return Failf("creating {}/{}: the answer names no folder id",
                 parent.Display(), label);
  }
  // Put together from the id in the answer and the label that was asked for; the node's other
  // fields keep their defaults.
  vaulttypes::Node node;
  node.set_node_id(created->node_id());
  node.set_label(std::string(label));
  node.set_is_dir(true);
  return parent.Child(node);
}

// The request has a single vault id, taken from the target. The destination contributes its folder
// locator, and its path for the error text.
Status Editor::Move(const Context& ctx, const Target& target,
                    const Target& destination) const {
  vaultbrowse::MoveNodeRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_node_id(target.NodeID());
  // A destination without a node is the root, for which the locator is left unset.
  if (auto locator = FolderLocator(destination)) {
    *req.mutable_base()->mutable_locator() = *locator;
  }
  return Done(
      browse_->MoveNode(ctx, req),
      fmt::format("moving {} to {}", target.Display(), destination.Display()));
}

// The target passed in is not changed, so its Display still shows the old label after a successful
// rename.
Status Editor::Rename(const Context& ctx, const Target& target,
                      std::string_view label) const {
  vaultbrowse::RenameNodeRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_node_id(target.NodeID());
  req.mutable_base()->set_new_label(std::string(label));
  return Done(browse_->RenameNode(ctx, req),
              fmt::format("renaming {}", target.Display()));
}

// Hands the service's answer back to the caller instead of dropping it as Done does. The folder is
// named by NodeID and not through FolderLocator, so a locator is always sent, even for the root.
Result<vaultbrowse::DeleteFolderResponse> Editor::Rmdir(
    const Context& ctx, const Target& target) const {
  vaultbrowse::DeleteFolderRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  *req.mutable_base()->mutable_locator() = ByID(target.NodeID());
  auto deleted = browse_->DeleteFolder(ctx, req);
  if (!deleted) {
    return Fail(
        Wrapf(std::move(deleted).error(), "deleting {}", target.Display()));
  }
  return deleted;
}

// The default is set for one resource category, so other categories need calls of their own. An
// error names the vault and not the folder.
Status Editor::SetDefaultFolder(const Context& ctx, const Target& target,
                                vaulttypes::ResourceCategory category) const {
  vaultbrowse::SetDefaultFolderRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_category(category);
  req.mutable_base()->set_node_id(target.NodeID());
  return Done(
      browse_->SetDefaultFolder(ctx, req),
      fmt::format("setting the default folder of vault {}", target.vault_id));
}

// Sends all grantees in one request with one tier; different tiers need separate calls.
Status Editor::Grant(const Context& ctx, const Target& target,
                     const std::vector<std::string>& grantee_ids,
                     authz::Tier tier) const {
  vaultbrowse::PutGrantsRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_node_id(target.NodeID());
  for (const std::string& id : grantee_ids) {
    req.mutable_base()->add_grantee_ids(id);
  }
  req.mutable_base()->set_tier(tier);
  return Done(browse_->PutGrants(ctx, req),
              fmt::format("granting access to {}", target.Display()));
}

// Takes away the access of one grantee, where Grant can name several at once.
Status Editor::Revoke(const Context& ctx, const Target& target,
                      std::string_view grantee_id) const {
  vaultbrowse::DeleteGrantRequest req;
  req.mutable_base()->set_vault_id(target.vault_id);
  req.mutable_base()->set_node_id(target.NodeID());
  req.mutable_base()->set_grantee_id(std::string(grantee_id));
  return Done(browse_->DeleteGrant(ctx, req),
              fmt::format("removing a grant on {}", target.Display()));
}

// ---------------------------------------------------------------------------
// Builders.

Browser NewBrowser(std::shared_ptr<http::RequestSender> sender,
                   std::string_view base_url, rpc::ClientOptions options) {
  // Sender and options are copied for each of the three clients, since all of them need both; the
  // copies of the shared pointer lead to the same sender.
  return Browser(
      std::make_shared<RemoteOrgs>(
          svc::NewOrgServiceClient(sender, base_url, options)),
      std::make_shared<RemoteCatalog>(
          svc::NewVaultCatalogServiceClient(sender, base_url, options)),
      std::make_shared<RemoteBrowse>(
          svc::NewVaultBrowseServiceClient(sender, base_url, options)));
}

Editor NewEditor(std::shared_ptr<http::RequestSender> sender,
                 std::string_view base_url, rpc::ClientOptions options) {
  // A single client is built here, so sender and options can be moved into it.
  return Editor(std::make_shared<RemoteBrowse>(svc::NewVaultBrowseServiceClient(
      std::move(sender), base_url, std::move(options))));
}

// If the proxy's road cannot be had, its error is returned before any client is made. The road is
// local to this call, so its parts are moved on.
Result<Browser> BrowserOf(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(daemon::ProxyRoad road, daemon::ProxyRoadOf(inv));
  return NewBrowser(std::move(road.sender), daemon::kProxyBaseURL,
                    std::move(road.options));
}

// Asks for a road of its own, so an editor does not depend on a browser having been made first.
Result<Editor> EditorOf(frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(daemon::ProxyRoad road, daemon::ProxyRoadOf(inv));
  return NewEditor(std::move(road.sender), daemon::kProxyBaseURL,
                   std::move(road.options));
}

}  // namespace qo::vault
