// The client of the organisation service, quellora.orgsvc.v1.OrgService.
#pragma once

#include <memory>
#include <string_view>

// The generated code names values the schema marks deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "quellora/orgsvc/v1/get_members_by_email.pb.h"
#include "quellora/orgsvc/v1/list_groups.pb.h"
#include "quellora/orgsvc/v1/list_members.pb.h"
#include "quellora/orgsvc/v1/list_organizations.pb.h"
#pragma GCC diagnostic pop
#include "svc/service_client.h"

namespace qo::svc {

namespace orgsvc = ::quellora::orgsvc::v1;

// Every procedure of the service (declaration order) through Call; typed
// operations for the ones the program calls.
class OrgServiceClient : public ServiceClient {
 public:
  static constexpr std::string_view kFile =
      "quellora/orgsvc/v1/orgsvc_service.proto";
  static constexpr std::string_view kService = "OrgService";

  OrgServiceClient(std::shared_ptr<http::RequestSender> sender,
                   std::string_view base_url, rpc::ClientOptions options = {})
      : ServiceClient(std::move(sender), base_url, kFile, kService,
                      std::move(options)) {}

  Result<orgsvc::ListOrganizationsResponse> ListOrganizations(
      const Context& ctx, const orgsvc::ListOrganizationsRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<orgsvc::ListOrganizationsResponse>(ctx, "ListOrganizations",
                                                   request, options);
  }
  Result<orgsvc::ListMembersResponse> ListMembers(
      const Context& ctx, const orgsvc::ListMembersRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<orgsvc::ListMembersResponse>(ctx, "ListMembers", request,
                                             options);
  }
  Result<orgsvc::ListGroupsResponse> ListGroups(
      const Context& ctx, const orgsvc::ListGroupsRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<orgsvc::ListGroupsResponse>(ctx, "ListGroups", request,
                                            options);
  }
  Result<orgsvc::GetMembersByEmailResponse> GetMembersByEmail(
      const Context& ctx, const orgsvc::GetMembersByEmailRequest& request,
      const rpc::CallOptions& options = {}) const {
    return Call<orgsvc::GetMembersByEmailResponse>(ctx, "GetMembersByEmail",
                                                   request, options);
  }
};

// A client on `sender` at `base_url` (every trailing "/" cut); contacts
// nobody.
inline OrgServiceClient NewOrgServiceClient(
    std::shared_ptr<http::RequestSender> sender, std::string_view base_url,
    rpc::ClientOptions options = {}) {
  return OrgServiceClient(std::move(sender), base_url, std::move(options));
}

}  // namespace qo::svc
