// The clients of the vault browse service
// (quellora.vaultbrowse.v1.VaultBrowseService) and of the vault catalogue
// (quellora.vaultcatalog.v1.VaultCatalogService).
#pragma once

#include <memory>
#include <string_view>

#include "quellora/vaultbrowse/v1/create_folder.pb.h"
#include "quellora/vaultbrowse/v1/delete_folder.pb.h"
#include "quellora/vaultbrowse/v1/delete_grant.pb.h"
#include "quellora/vaultbrowse/v1/describe_vault.pb.h"
#include "quellora/vaultbrowse/v1/get_node.pb.h"
#include "quellora/vaultbrowse/v1/get_record.pb.h"
#include "quellora/vaultbrowse/v1/list_grants.pb.h"
#include "quellora/vaultbrowse/v1/list_nodes.pb.h"
#include "quellora/vaultbrowse/v1/list_shared_with_me.pb.h"
#include "quellora/vaultbrowse/v1/list_starred_nodes.pb.h"
#include "quellora/vaultbrowse/v1/move_node.pb.h"
#include "quellora/vaultbrowse/v1/put_grants.pb.h"
#include "quellora/vaultbrowse/v1/rename_node.pb.h"
#include "quellora/vaultbrowse/v1/set_default_folder.pb.h"
#include "quellora/vaultbrowse/v1/set_node_starred.pb.h"
#include "quellora/vaultcatalog/v1/list_shared_with_me.pb.h"
#include "quellora/vaultcatalog/v1/list_starred_nodes.pb.h"
#include "quellora/vaultcatalog/v1/list_vaults.pb.h"
#include "svc/service_client.h"

namespace qo::svc {

namespace vaultbrowse = ::quellora::vaultbrowse::v1;
namespace vaultcatalog = ::quellora::vaultcatalog::v1;

// Every procedure of the browse service, typed, in declaration order.
class VaultBrowseServiceClient : public ServiceClient {
 public:
  static constexpr std::string_view kFile =
      "quellora/vaultbrowse/v1/vaultbrowse_service.proto";
  static constexpr std::string_view kService = "VaultBrowseService";

  VaultBrowseServiceClient(std::shared_ptr<http::RequestSender> sender,
                           std::string_view base_url,
                           rpc::ClientOptions options = {})
      : ServiceClient(std::move(sender), base_url, kFile, kService,
                      std::move(options)) {}

  Result<vaultbrowse::DescribeVaultResponse> DescribeVault(
      const Context& ctx, const vaultbrowse::DescribeVaultRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::DescribeVaultResponse>(ctx, "DescribeVault",
                                                    request, options);
  }
  Result<vaultbrowse::ListNodesResponse> ListNodes(
      const Context& ctx, const vaultbrowse::ListNodesRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::ListNodesResponse>(ctx, "ListNodes", request,
                                                options);
  }
  Result<vaultbrowse::GetNodeResponse> GetNode(
      const Context& ctx, const vaultbrowse::GetNodeRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::GetNodeResponse>(ctx, "GetNode", request, options);
  }
  Result<vaultbrowse::GetRecordResponse> GetRecord(
      const Context& ctx, const vaultbrowse::GetRecordRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::GetRecordResponse>(ctx, "GetRecord", request,
                                                options);
  }
  Result<vaultbrowse::ListSharedWithMeResponse> ListSharedWithMe(
      const Context& ctx, const vaultbrowse::ListSharedWithMeRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::ListSharedWithMeResponse>(ctx, "ListSharedWithMe",
                                                       request, options);
  }
  Result<vaultbrowse::SetNodeStarredResponse> SetNodeStarred(
      const Context& ctx, const vaultbrowse::SetNodeStarredRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::SetNodeStarredResponse>(ctx, "SetNodeStarred",
                                                     request, options);
  }
  Result<vaultbrowse::ListStarredNodesResponse> ListStarredNodes(
      const Context& ctx, const vaultbrowse::ListStarredNodesRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::ListStarredNodesResponse>(ctx, "ListStarredNodes",
                                                       request, options);
  }
  Result<vaultbrowse::CreateFolderResponse> CreateFolder(
      const Context& ctx, const vaultbrowse::CreateFolderRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::CreateFolderResponse>(ctx, "CreateFolder", request,
                                                   options);
  }
  Result<vaultbrowse::MoveNodeResponse> MoveNode(
      const Context& ctx, const vaultbrowse::MoveNodeRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::MoveNodeResponse>(ctx, "MoveNode", request,
                                               options);
  }
  Result<vaultbrowse::RenameNodeResponse> RenameNode(
      const Context& ctx, const vaultbrowse::RenameNodeRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::RenameNodeResponse>(ctx, "RenameNode", request,
                                                 options);
  }
  Result<vaultbrowse::DeleteFolderResponse> DeleteFolder(
      const Context& ctx, const vaultbrowse::DeleteFolderRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::DeleteFolderResponse>(ctx, "DeleteFolder", request,
                                                   options);
  }
  Result<vaultbrowse::PutGrantsResponse> PutGrants(
      const Context& ctx, const vaultbrowse::PutGrantsRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::PutGrantsResponse>(ctx, "PutGrants", request,
                                                options);
  }
  Result<vaultbrowse::DeleteGrantResponse> DeleteGrant(
      const Context& ctx, const vaultbrowse::DeleteGrantRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::DeleteGrantResponse>(ctx, "DeleteGrant", request,
                                                  options);
  }
  Result<vaultbrowse::ListGrantsResponse> ListGrants(
      const Context& ctx, const vaultbrowse::ListGrantsRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::ListGrantsResponse>(ctx, "ListGrants", request,
                                                 options);
  }
  Result<vaultbrowse::SetDefaultFolderResponse> SetDefaultFolder(
      const Context& ctx, const vaultbrowse::SetDefaultFolderRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultbrowse::SetDefaultFolderResponse>(ctx, "SetDefaultFolder",
                                                       request, options);
  }
};

// Every procedure of the catalogue, typed.
class VaultCatalogServiceClient : public ServiceClient {
 public:
  static constexpr std::string_view kFile =
      "quellora/vaultcatalog/v1/vaultcatalog_service.proto";
  static constexpr std::string_view kService = "VaultCatalogService";

  VaultCatalogServiceClient(std::shared_ptr<http::RequestSender> sender,
                            std::string_view base_url,
                            rpc::ClientOptions options = {})
      : ServiceClient(std::move(sender), base_url, kFile, kService,
                      std::move(options)) {}

  Result<vaultcatalog::ListVaultsResponse> ListVaults(
      const Context& ctx, const vaultcatalog::ListVaultsRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultcatalog::ListVaultsResponse>(ctx, "ListVaults", request,
                                                  options);
  }
  Result<vaultcatalog::ListSharedWithMeResponse> ListSharedWithMe(
      const Context& ctx, const vaultcatalog::ListSharedWithMeRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultcatalog::ListSharedWithMeResponse>(ctx, "ListSharedWithMe",
                                                        request, options);
  }
  Result<vaultcatalog::ListStarredNodesResponse> ListStarredNodes(
      const Context& ctx, const vaultcatalog::ListStarredNodesRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<vaultcatalog::ListStarredNodesResponse>(ctx, "ListStarredNodes",
                                                        request, options);
  }
};

// Clients on `sender` at `base_url` (every trailing "/" cut); they contact
// nobody.
inline VaultBrowseServiceClient NewVaultBrowseServiceClient(
    std::shared_ptr<http::RequestSender> sender, std::string_view base_url,
    rpc::ClientOptions options = {}) {
  return VaultBrowseServiceClient(std::move(sender), base_url,
                                  std::move(options));
}
inline VaultCatalogServiceClient NewVaultCatalogServiceClient(
    std::shared_ptr<http::RequestSender> sender, std::string_view base_url,
    rpc::ClientOptions options = {}) {
  return VaultCatalogServiceClient(std::move(sender), base_url,
                                   std::move(options));
}

}  // namespace qo::svc
