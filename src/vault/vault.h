// The vault client: the Browser reads the service's model of an account's
// organisations and vaults and resolves references to nodes (Targets); the
// Editor organises a vault's tree. Both hold only their remote clients and
// keep nothing between calls: no cache, no retries, no locks, and a result
// is never partial.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "frame/http.h"
#include "rpc/client.h"
#include "svc/orgsvc.h"
#include "svc/vault.h"
#include "vault/ref.h"

namespace qo::frame {
struct Invocation;
}

namespace qo::vault {

namespace authz = ::quellora::authz::v1;
namespace orgsvc = ::quellora::orgsvc::v1;
namespace vaultbrowse = ::quellora::vaultbrowse::v1;
namespace vaultcatalog = ::quellora::vaultcatalog::v1;
namespace vaulttypes = ::quellora::vaulttypes::v1;

// The remote operations the Browser and the Editor use, each one unary call
// that answers its response or an error with a status code. The generated
// clients stand behind them (see the New* builders), or test doubles.
class OrgLister {
 public:
  virtual ~OrgLister() = default;
  virtual Result<orgsvc::ListOrganizationsResponse> ListOrganizations(
      const Context& ctx,
      const orgsvc::ListOrganizationsRequest& req) const = 0;
};

class CatalogReader {
 public:
  virtual ~CatalogReader() = default;
  virtual Result<vaultcatalog::ListSharedWithMeResponse> ListSharedWithMe(
      const Context& ctx,
      const vaultcatalog::ListSharedWithMeRequest& req) const = 0;
  virtual Result<vaultcatalog::ListStarredNodesResponse> ListStarredNodes(
      const Context& ctx,
      const vaultcatalog::ListStarredNodesRequest& req) const = 0;
  virtual Result<vaultcatalog::ListVaultsResponse> ListVaults(
      const Context& ctx, const vaultcatalog::ListVaultsRequest& req) const = 0;
};

class BrowseReader {
 public:
  virtual ~BrowseReader() = default;
  virtual Result<vaultbrowse::DescribeVaultResponse> DescribeVault(
      const Context& ctx,
      const vaultbrowse::DescribeVaultRequest& req) const = 0;
  virtual Result<vaultbrowse::GetNodeResponse> GetNode(
      const Context& ctx, const vaultbrowse::GetNodeRequest& req) const = 0;
  virtual Result<vaultbrowse::GetRecordResponse> GetRecord(
      const Context& ctx, const vaultbrowse::GetRecordRequest& req) const = 0;
  virtual Result<vaultbrowse::ListGrantsResponse> ListGrants(
      const Context& ctx, const vaultbrowse::ListGrantsRequest& req) const = 0;
  virtual Result<vaultbrowse::ListNodesResponse> ListNodes(
      const Context& ctx, const vaultbrowse::ListNodesRequest& req) const = 0;
};

class BrowseWriter {
 public:
  virtual ~BrowseWriter() = default;
  virtual Result<vaultbrowse::CreateFolderResponse> CreateFolder(
      const Context& ctx,
      const vaultbrowse::CreateFolderRequest& req) const = 0;
  virtual Result<vaultbrowse::DeleteFolderResponse> DeleteFolder(
      const Context& ctx,
      const vaultbrowse::DeleteFolderRequest& req) const = 0;
  virtual Result<vaultbrowse::DeleteGrantResponse> DeleteGrant(
      const Context& ctx, const vaultbrowse::DeleteGrantRequest& req) const = 0;
  virtual Result<vaultbrowse::MoveNodeResponse> MoveNode(
      const Context& ctx, const vaultbrowse::MoveNodeRequest& req) const = 0;
  virtual Result<vaultbrowse::PutGrantsResponse> PutGrants(
      const Context& ctx, const vaultbrowse::PutGrantsRequest& req) const = 0;
  virtual Result<vaultbrowse::RenameNodeResponse> RenameNode(
      const Context& ctx, const vaultbrowse::RenameNodeRequest& req) const = 0;
  virtual Result<vaultbrowse::SetDefaultFolderResponse> SetDefaultFolder(
      const Context& ctx,
      const vaultbrowse::SetDefaultFolderRequest& req) const = 0;
  virtual Result<vaultbrowse::SetNodeStarredResponse> SetNodeStarred(
      const Context& ctx,
      const vaultbrowse::SetNodeStarredRequest& req) const = 0;
};

// A resolved node of one vault, with the labels people name it by.
struct Target {
  std::string vault_id;
  std::string vault_label;               // from DescribeVault; may be empty
  std::vector<std::string> labels;       // root to node, the node's own last
  bool truncated = false;                // the service cut the front of labels
  std::optional<vaulttypes::Node> node;  // absent for the root
  std::string org_id;                    // bare organisation id of web links
  std::string root_node_id;

  // The vault id, "…" when truncated, then every label, joined with "/".
  std::string Display() const;
  // The display path can be typed back as a path reference.
  bool PathOpens() const;
  // The node's id, or the root's for the root.
  const std::string& NodeID() const;
  bool IsRoot() const { return !node.has_value(); }
  bool IsDir() const { return !node.has_value() || node->is_dir(); }
  // A target for a child node: the same vault facts, a fresh label list.
  Target Child(const vaulttypes::Node& child) const;
  // The same, taking the node over instead of copying it.
  Target Child(vaulttypes::Node&& child) const;
};

// One vault of the account.
struct Vault {
  std::string org_id;  // the organisation's qor identifier
  std::string org_name;
  vaultcatalog::VaultSummary summary;
};

// The locator that names one node by its id.
vaultbrowse::NodeLocator ByID(std::string_view node_id);
// The locator of a label path from the root; none for the root itself.
std::optional<vaultbrowse::NodeLocator> Locator(
    const std::vector<std::string>& labels);

class Browser {
 public:
  Browser(std::shared_ptr<const OrgLister> orgs,
          std::shared_ptr<const CatalogReader> catalog,
          std::shared_ptr<const BrowseReader> browse)
      : orgs_(std::move(orgs)),
        catalog_(std::move(catalog)),
        browse_(std::move(browse)) {}

  // The account's organisations' ids, in the order listed.
  Result<std::vector<std::string>> OrgIDs(const Context& ctx) const;
  // Every vault of every organisation, both in listing order.
  Result<std::vector<Vault>> Vaults(const Context& ctx) const;
  // The first vault with this id; nullopt (no error) when none.
  Result<std::optional<Vault>> VaultByID(const Context& ctx,
                                         std::string_view vault_id) const;
  // The organisation that holds the vault, else the first one that shares
  // something of it with the account.
  Result<std::string> OrgOf(const Context& ctx,
                            std::string_view vault_id) const;
  Result<std::vector<vaultcatalog::SharedNode>> Shared(
      const Context& ctx, std::string_view org_id) const;
  Result<std::vector<vaulttypes::StarredNode>> Starred(
      const Context& ctx, std::string_view org_id) const;
  Result<std::vector<vaultbrowse::Grant>> Grants(const Context& ctx,
                                                 const Target& target) const;
  Result<vaultbrowse::DescribeVaultResponse> Describe(
      const Context& ctx, std::string_view vault_id) const;
  // The node a reference names. A missing path element fails with the
  // not-found code.
  Result<Target> Resolve(const Context& ctx, const ref::Ref& ref) const;
  Result<std::vector<vaulttypes::Node>> Children(const Context& ctx,
                                                 const Target& target) const;
  Result<vaultbrowse::GetRecordResponse> Record(const Context& ctx,
                                                const Target& target) const;

 private:
  Result<orgsvc::ListOrganizationsResponse> Orgs(const Context& ctx) const;
  Result<std::vector<vaulttypes::Node>> List(
      const Context& ctx, const Target& target,
      const std::optional<vaultbrowse::NodeLocator>& locator) const;

  std::shared_ptr<const OrgLister> orgs_;
  std::shared_ptr<const CatalogReader> catalog_;
  std::shared_ptr<const BrowseReader> browse_;
};

class Editor {
 public:
  explicit Editor(std::shared_ptr<const BrowseWriter> browse)
      : browse_(std::move(browse)) {}

  Status Star(const Context& ctx, const Target& target, bool starred) const;
  // The new folder's target, made from the answer without another call.
  Result<Target> Mkdir(const Context& ctx, const Target& parent,
                       std::string_view label) const;
  Status Move(const Context& ctx, const Target& target,
              const Target& destination) const;
  Status Rename(const Context& ctx, const Target& target,
                std::string_view label) const;
  Result<vaultbrowse::DeleteFolderResponse> Rmdir(const Context& ctx,
                                                  const Target& target) const;
  Status SetDefaultFolder(const Context& ctx, const Target& target,
                          vaulttypes::ResourceCategory category) const;
  Status Grant(const Context& ctx, const Target& target,
               const std::vector<std::string>& grantee_ids,
               authz::Tier tier) const;
  Status Revoke(const Context& ctx, const Target& target,
                std::string_view grantee_id) const;

 private:
  std::shared_ptr<const BrowseWriter> browse_;
};

// The clients over any sender and base URL, with `options` (interceptors)
// as given: the engine's road on an account's authenticated client.
Browser NewBrowser(std::shared_ptr<http::RequestSender> sender,
                   std::string_view base_url, rpc::ClientOptions options = {});
Editor NewEditor(std::shared_ptr<http::RequestSender> sender,
                 std::string_view base_url, rpc::ClientOptions options = {});

// A command's Browser and Editor over its backend at "http://qo-daemon",
// every call carrying the proxy headers of its --account and environment.
// The errors of the environment name and of the backend come back
// unchanged, and nothing is made.
Result<Browser> BrowserOf(frame::Invocation& inv);
Result<Editor> EditorOf(frame::Invocation& inv);

}  // namespace qo::vault
