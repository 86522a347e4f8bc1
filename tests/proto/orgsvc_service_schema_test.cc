// Schema of the organisation service's people messages and of the service
// definition: procedures, request shapes, imports and wire forms.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/orgsvc/v1/access_link_resource.pb.h"
#include "quellora/orgsvc/v1/account_deletion_initiator.pb.h"
#include "quellora/orgsvc/v1/account_deletion_rpcs.pb.h"
#include "quellora/orgsvc/v1/account_deletion_status.pb.h"
#include "quellora/orgsvc/v1/add_team_member_precheck_error.pb.h"
#include "quellora/orgsvc/v1/get_members_by_email.pb.h"
#include "quellora/orgsvc/v1/get_user_devices.pb.h"
#include "quellora/orgsvc/v1/get_users.pb.h"
#include "quellora/orgsvc/v1/get_users_by_formation_lobby.pb.h"
#include "quellora/orgsvc/v1/get_users_by_journey.pb.h"
#include "quellora/orgsvc/v1/get_users_by_org.pb.h"
#include "quellora/orgsvc/v1/get_users_by_self.pb.h"
#include "quellora/orgsvc/v1/intent_scope_hints.pb.h"
#include "quellora/orgsvc/v1/invitation_resource.pb.h"
#include "quellora/orgsvc/v1/invitation_rpcs.pb.h"
#include "quellora/orgsvc/v1/list_groups.pb.h"
#include "quellora/orgsvc/v1/list_members.pb.h"
#include "quellora/orgsvc/v1/list_org_memberships_for_enclave.pb.h"
#include "quellora/orgsvc/v1/list_organizations.pb.h"
#include "quellora/orgsvc/v1/member_change_warning.pb.h"
#include "quellora/orgsvc/v1/org_membership.pb.h"
#include "quellora/orgsvc/v1/revoked_membership.pb.h"
#include "quellora/orgsvc/v1/update_member_request.pb.h"
#include "quellora/orgsvc/v1/user_resource.pb.h"
#include "quellora/orgsvc/v1/verified_email_required.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace ov = quellora::orgsvc::v1;

constexpr std::string_view kPackage = "quellora.orgsvc.v1";
const std::string kDir = "quellora/orgsvc/v1/";

std::string Full(std::string_view name) {
  return std::string(kPackage) + "." + std::string(name);
}

struct Procedure {
  std::string_view name;
  char shape;  // S signed-request, F flat, E empty, B base-only
  bool idempotent;
};

// Every procedure of the service in declaration order.
constexpr Procedure kProcedures[] = {
    {"CreateOrganizationDraft", 'S', false},
    {"ListOrganizationDrafts", 'S', true},
    {"GetOrganizationDraft", 'S', true},
    {"DeleteOrganizationDraft", 'S', false},
    {"GetOrganizationCheckoutURL", 'S', false},
    {"FinalizeFreeOrganizationDraft", 'S', false},
    {"GetSelfServeUpgrade", 'S', true},
    {"StartFeatureTrial", 'S', false},
    {"GetCurrentDPA", 'E', true},
    {"GetCurrentServicesAgreement", 'E', true},
    {"GetOrganizationDPA", 'B', true},
    {"AcceptOrganizationDPA", 'S', true},
    {"GetTermsOfServiceStatus", 'E', true},
    {"AcceptTermsOfService", 'F', false},
    {"AcceptOrganizationDraftAgreements", 'S', true},
    {"GetCheckoutOfferings", 'E', true},
    {"ListOrganizations", 'S', true},
    {"GetOrganization", 'S', true},
    {"GetOrgFeatures", 'S', true},
    {"ScheduleOrgDeletion", 'F', false},
    {"GetOrganizationDeletionRequest", 'F', true},
    {"CancelOrgDeletion", 'F', false},
    {"ListOrgAuditRecords", 'S', true},
    {"CreateAuditForwardingPolicy", 'S', false},
    {"ListAuditForwardingPolicies", 'S', true},
    {"GetAuditForwardingPolicy", 'S', true},
    {"UpdateAuditForwardingPolicy", 'S', true},
    {"DeleteAuditForwardingPolicy", 'S', false},
    {"GetOrgBillingArrangement", 'B', true},
    {"GetFreeDowngrade", 'B', true},
    {"ScheduleFreeDowngrade", 'S', false},
    {"CancelFreeDowngrade", 'S', false},
    {"CreateBillingPortalSession", 'S', false},
    {"ListMembers", 'S', true},
    {"GetMember", 'S', true},
    {"RemoveMember", 'F', false},
    {"LeaveOrg", 'F', false},
    {"UpdateMember", 'F', false},
    {"AssignSeats", 'F', false},
    {"GetSeatSettings", 'F', true},
    {"SetSeatSettings", 'F', true},
    {"SetSeatQuantities", 'F', false},
    {"PreviewSeatQuantities", 'F', true},
    {"CancelScheduledSeatDecrease", 'F', true},
    {"GetOrgResourceUsage", 'F', true},
    {"GetRequestUsage", 'F', true},
    {"GetAccountDeletionStatus", 'E', true},
    {"ScheduleAccountDeletion", 'E', false},
    {"CancelAccountDeletion", 'E', false},
    {"GetManagedAccountDeletionStatus", 'F', true},
    {"ScheduleManagedAccountDeletion", 'F', false},
    {"CancelManagedAccountDeletion", 'F', false},
    {"GetUserDevices", 'F', true},
    {"CreateServiceAccount", 'S', false},
    {"ListServiceAccounts", 'S', true},
    {"GetServiceAccounts", 'S', true},
    {"DeleteServiceAccount", 'S', false},
    {"ListServiceAccountMembers", 'S', true},
    {"RegisterServiceAccountKey", 'S', false},
    {"ListServiceAccountKeys", 'S', true},
    {"DeleteServiceAccountKey", 'S', false},
    {"CreateWorkloadIdentityProvider", 'S', false},
    {"ListWorkloadIdentityProviders", 'S', true},
    {"ListBuiltinWorkloadIdentityProviders", 'S', true},
    {"GetWorkloadIdentityProvider", 'S', true},
    {"UpdateWorkloadIdentityProvider", 'S', true},
    {"DeleteWorkloadIdentityProvider", 'S', false},
    {"CreateServiceAccountBinding", 'S', false},
    {"ListServiceAccountBindings", 'S', true},
    {"GetServiceAccountBinding", 'S', true},
    {"UpdateServiceAccountBinding", 'S', true},
    {"DeleteServiceAccountBinding", 'S', false},
    {"GetInvitation", 'F', true},
    {"AcceptInvitation", 'F', false},
    {"InviteMember", 'F', false},
    {"ListInvitations", 'F', true},
    {"ListMyPendingInvitations", 'E', true},
    {"CancelInvitation", 'F', false},
    {"GetAccessLinkByCode", 'F', false},
    {"ListAccessLinks", 'F', false},
    {"DeleteAccessLink", 'F', false},
    {"SendAccessLinkEmail", 'F', false},
    {"GetUsersByOrg", 'S', true},
    {"GetUsersByTeam", 'S', true},
    {"GetUsersByFormationLobby", 'S', true},
    {"GetUsersByInvitationLobby", 'S', true},
    {"GetUsersByProposalBottle", 'S', true},
    {"GetUsersByDeviceUserClaims", 'S', true},
    {"GetUsersByResource", 'S', true},
    {"GetUsersBySelf", 'S', true},
    {"GetUsersByJourney", 'S', true},
    {"GetUsers", 'S', true},
    {"CreateGroup", 'F', false},
    {"GetGroup", 'F', true},
    {"ListGroups", 'F', true},
    {"UpdateGroup", 'F', false},
    {"DeleteGroup", 'F', false},
    {"AddGroupMember", 'F', false},
    {"AddGroupMembers", 'F', false},
    {"RemoveGroupMember", 'F', false},
    {"ListGroupMembers", 'F', true},
    {"ListGroupsByPrincipal", 'F', true},
    {"PutGrant", 'F', false},
    {"PutGrants", 'F', true},
    {"GetGrant", 'F', true},
    {"DeleteGrant", 'F', false},
    {"ListGrantsByGrantee", 'F', true},
    {"ListGrantsByResource", 'F', true},
    {"ChangeMembershipRole", 'F', false},
    {"TransferOwnership", 'F', false},
    {"CreateIdentityPool", 'S', false},
    {"ListIdentityPools", 'S', true},
    {"GetIdentityPool", 'S', true},
    {"UpdateIdentityPool", 'S', false},
    {"DeleteIdentityPool", 'S', false},
    {"CreateIDPConfig", 'S', false},
    {"ListIDPConfigs", 'S', true},
    {"GetIDPConfig", 'S', true},
    {"UpdateIDPConfig", 'S', true},
    {"DeleteIDPConfig", 'S', false},
    {"ListLinkedUsers", 'S', true},
    {"InitiateDomainVerification", 'S', false},
    {"CheckDomainVerification", 'S', true},
    {"ListDomainVerifications", 'S', true},
    {"SetDomainCaptureMode", 'S', true},
    {"ReleaseDomain", 'S', false},
    {"CreateSCIMToken", 'S', false},
    {"ListSCIMTokens", 'S', true},
    {"DeleteSCIMToken", 'S', false},
    {"ListSCIMUsers", 'S', true},
    {"ListSCIMGroups", 'S', true},
    {"GetMembersByEmail", 'B', true},
};

// The request shape of a message, as the letters of `Procedure::shape`.
char ShapeOf(const pb::Descriptor* request) {
  const pb::Descriptor* base = request->FindNestedTypeByName("Base");
  const pb::FieldDescriptor* base_field = request->FindFieldByName("base");
  if (request->field_count() == 0) return 'E';
  if (base != nullptr && base_field != nullptr &&
      base_field->message_type() == base) {
    if (request->field_count() == 1) return 'B';
    const pb::FieldDescriptor* signed_field = request->field(0);
    if (request->field_count() == 2 && signed_field->name() == "signed" &&
        signed_field->number() == 1 && base_field->number() == 2 &&
        signed_field->message_type()->full_name() ==
            "quellora.requestsigning.v1.SignedRequest") {
      return 'S';
    }
    return '?';
  }
  if (request->FindFieldByName("signed") != nullptr) return '?';
  return 'F';
}

TEST(OrgServiceSchema, ProcedureTable) {
  const pb::ServiceDescriptor* service =
      ::qo::proto::Pool()->FindServiceByName(Full("OrgService"));
  ASSERT_NE(service, nullptr);
  const pb::FileDescriptor* file = service->file();
  EXPECT_EQ(file->name(), kDir + "orgsvc_service.proto");
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 1);
  EXPECT_EQ(service->options().ByteSizeLong(), 0u);

  // 133 imports, alphabetical, all of this package, no well-known type.
  std::vector<std::string> imports = Imports(file->name());
  EXPECT_EQ(imports.size(), 133u);
  EXPECT_TRUE(std::is_sorted(imports.begin(), imports.end()));
  for (const std::string& name : imports) {
    EXPECT_EQ(::qo::proto::Pool()->FindFileByName(name)->package(), kPackage)
        << name;
  }

  ASSERT_EQ(service->method_count(), std::size(kProcedures));
  std::set<std::string> messages;
  std::set<std::string> declaring_files;
  std::map<char, int> shapes;
  int idempotent = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    const Procedure& want = kProcedures[i];
    SCOPED_TRACE(std::string(want.name));
    EXPECT_EQ(method->name(), want.name);
    EXPECT_EQ(method->input_type()->full_name(),
              Full(std::string(want.name) + "Request"));
    EXPECT_EQ(method->output_type()->full_name(),
              Full(std::string(want.name) + "Response"));
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    EXPECT_EQ(ShapeOf(method->input_type()), want.shape);
    ++shapes[want.shape];
    EXPECT_EQ(method->options().idempotency_level(),
              want.idempotent ? pb::MethodOptions::IDEMPOTENT
                              : pb::MethodOptions::IDEMPOTENCY_UNKNOWN);
    idempotent += want.idempotent;
    EXPECT_EQ(method->options().deprecated(), want.name == "GetUsers");
    pb::MethodOptions rest = method->options();
    rest.clear_idempotency_level();
    rest.clear_deprecated();
    EXPECT_EQ(rest.ByteSizeLong(), 0u);
    EXPECT_TRUE(messages.insert(method->input_type()->full_name()).second);
    EXPECT_TRUE(messages.insert(method->output_type()->full_name()).second);
    declaring_files.insert(method->input_type()->file()->name());
    declaring_files.insert(method->output_type()->file()->name());
    // Messages are top-level and declared in the imported files.
    EXPECT_EQ(method->input_type()->containing_type(), nullptr);
    EXPECT_EQ(method->output_type()->containing_type(), nullptr);
  }
  EXPECT_EQ(idempotent, 76);
  EXPECT_EQ(shapes,
            (std::map<char, int>{{'S', 74}, {'F', 46}, {'E', 8}, {'B', 4}}));
  EXPECT_EQ(declaring_files,
            std::set<std::string>(imports.begin(), imports.end()));

  // The base-only requests, and the one whose base is field 2.
  for (std::string_view name :
       {"GetOrganizationDPARequest", "GetOrgBillingArrangementRequest",
        "GetFreeDowngradeRequest"}) {
    EXPECT_EQ(FindMessage(Full(name))->FindFieldByName("base")->number(), 1)
        << name;
  }
  EXPECT_EQ(FindMessage(Full("GetMembersByEmailRequest"))
                ->FindFieldByName("base")
                ->number(),
            2);
  // Two messages outside the service have the signed-request shape too.
  EXPECT_EQ(ShapeOf(FindMessage(Full("ListOrgMembershipsForEnclaveRequest"))),
            'S');
  EXPECT_EQ(ShapeOf(FindMessage(Full("ParseIDPMetadataRequest"))), 'S');
}

TEST(OrgServiceSchema, PeopleFilesAndImports) {
  // File (without ".proto") and its imports in order; "wkt:" stands for
  // google/protobuf/, a bare name for a file of this package.
  const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"member",
       "wkt:timestamp.proto member_role.proto member_source.proto "
       "member_state.proto seat.proto"},
      {"member_role", ""},
      {"member_source", ""},
      {"member_state", ""},
      {"list_members",
       "member.proto quellora/page/v1/page_params.proto "
       "quellora/requestsigning/v1/signed_request.proto"},
      {"get_members_by_email", "member.proto"},
      {"get_member",
       "member.proto quellora/requestsigning/v1/signed_request.proto"},
      {"update_member_request", "member_role.proto seat.proto"},
      {"update_member_response", "member_change_warning.proto"},
      {"member_change_warning", ""},
      {"change_membership_role", "member_role.proto"},
      {"transfer_ownership", ""},
      {"member_lifecycle_rpcs", ""},
      {"org_membership", "member.proto service_account_member.proto"},
      {"revoked_membership", ""},
      {"list_org_memberships_for_enclave",
       "quellora/requestsigning/v1/signed_request.proto"},
      {"member_device_info", ""},
      {"member_devices", "member_device_info.proto"},
      {"org_member_device", ""},
      {"add_team_member_precheck_error", "org_member_device.proto"},
      {"verified_email_required", ""},
      {"group_source", ""},
      {"group", "wkt:timestamp.proto group_source.proto"},
      {"group_member", "wkt:timestamp.proto org_membership.proto"},
      {"create_group", "group.proto group_source.proto"},
      {"get_group", "group.proto"},
      {"list_groups", "group.proto quellora/page/v1/page_params.proto"},
      {"update_group", "group.proto"},
      {"delete_group", ""},
      {"add_group_member", ""},
      {"add_group_members", ""},
      {"remove_group_member", ""},
      {"list_group_members",
       "group_member.proto quellora/page/v1/page_params.proto"},
      {"list_groups_by_principal", "quellora/page/v1/page_params.proto"},
      {"grant", "wkt:timestamp.proto quellora/authz/v1/tier.proto"},
      {"put_grant", "quellora/authz/v1/tier.proto grant.proto"},
      {"put_grants", "quellora/authz/v1/tier.proto"},
      {"get_grant", "grant.proto"},
      {"delete_grant", ""},
      {"list_grants_by_grantee",
       "grant.proto quellora/page/v1/page_params.proto"},
      {"list_grants_by_resource",
       "grant.proto quellora/page/v1/page_params.proto"},
      {"invitation_resource",
       "wkt:timestamp.proto member_role.proto seat.proto"},
      {"invitation_rpcs",
       "wkt:timestamp.proto invitation_resource.proto member_role.proto "
       "seat.proto quellora/page/v1/page_params.proto"},
      {"get_invitation", "member_role.proto"},
      {"accept_invitation", ""},
      {"access_link_resource", "wkt:timestamp.proto"},
      {"access_link_rpcs",
       "access_link_resource.proto quellora/page/v1/page_params.proto"},
      {"user_resource", ""},
      {"user_entry", "user_resource.proto"},
      {"intent_scope_hints",
       "quellora/bottle/v1/bottle.proto revoked_membership.proto "
       "quellora/teamresource/v1/team_signature.proto"},
      {"get_users_by_org",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_team",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_formation_lobby",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_invitation_lobby",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_proposal_bottle",
       "quellora/bottle/v1/bottle.proto user_entry.proto "
       "quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_device_user_claims",
       "quellora/bottle/v1/bottle.proto user_entry.proto "
       "quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_resource",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_self",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users_by_journey",
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_users",
       "quellora/bottle/v1/bottle.proto get_users_by_resource.proto "
       "user_entry.proto quellora/requestsigning/v1/signed_request.proto"},
      {"get_user_devices", "member_devices.proto"},
      {"account_deletion_initiator", ""},
      {"account_deletion_request",
       "wkt:timestamp.proto account_deletion_initiator.proto"},
      {"account_deletion_status",
       "wkt:timestamp.proto account_deletion_request.proto"},
      {"account_deletion_rpcs",
       "account_deletion_request.proto account_deletion_status.proto"},
  };
  EXPECT_EQ(kFiles.size(), 65u);
  for (const auto& [file, want] : kFiles) {
    std::string got;
    for (const std::string& name : Imports(kDir + file + ".proto")) {
      std::string shown = name;
      if (shown.starts_with("google/protobuf/")) {
        shown = "wkt:" + shown.substr(16);
      } else if (shown.starts_with(kDir)) {
        shown = shown.substr(kDir.size());
      }
      got += (got.empty() ? "" : " ") + shown;
    }
    EXPECT_EQ(got, want) << file;
    const pb::FileDescriptor* descriptor =
        ::qo::proto::Pool()->FindFileByName(kDir + file + ".proto");
    ASSERT_NE(descriptor, nullptr) << file;
    EXPECT_EQ(descriptor->package(), kPackage);
    EXPECT_EQ(descriptor->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(descriptor->options().ByteSizeLong(), 0u) << file;
  }

  // Declaration order inside the files that hold several messages.
  auto top_level = [](std::string_view file) {
    std::string names;
    const pb::FileDescriptor* descriptor =
        ::qo::proto::Pool()->FindFileByName(kDir + std::string(file));
    for (int i = 0; i < descriptor->enum_type_count(); ++i) {
      names += descriptor->enum_type(i)->name() + " ";
    }
    for (int i = 0; i < descriptor->message_type_count(); ++i) {
      names += descriptor->message_type(i)->name() + " ";
    }
    return names;
  };
  EXPECT_EQ(top_level("member_lifecycle_rpcs.proto"),
            "RemoveMemberRequest RemoveMemberResponse LeaveOrgRequest "
            "LeaveOrgResponse ");
  EXPECT_EQ(top_level("list_org_memberships_for_enclave.proto"),
            "ListOrgMembershipsForEnclaveRequest OrgInfo OrgUserMembership "
            "ListOrgMembershipsForEnclaveResponse ");
  EXPECT_EQ(top_level("invitation_rpcs.proto"),
            "InviteMemberRequest InviteMemberResponse ListInvitationsRequest "
            "ListInvitationsResponse CancelInvitationRequest "
            "CancelInvitationResponse ListMyPendingInvitationsRequest "
            "PendingInvitation ListMyPendingInvitationsResponse ");
  EXPECT_EQ(top_level("access_link_resource.proto"),
            "AccessLinkState AccessLinkOperationKind AccessLink ");
  EXPECT_EQ(top_level("user_resource.proto"),
            "User SignOnSlot SocialSlot EmailSlot SSOSlot ");
  EXPECT_EQ(top_level("intent_scope_hints.proto"),
            "IntentScopeHints ExecutorMembership "
            "AuthenticatedIntentScopeHints ScopeHintsEnvelope ");
  EXPECT_EQ(top_level("get_users_by_resource.proto"),
            "GetUsersByResourceRequest GetUsersByResourceResponse "
            "ResourceRef ");
  EXPECT_EQ(top_level("account_deletion_initiator.proto"),
            "AccountDeletionInitiator SelfDeletionInitiator "
            "OrgAdminDeletionInitiator ");
  EXPECT_EQ(top_level("account_deletion_status.proto"),
            "AccountDeletionStatus ProjectedAccountDeletion "
            "AccountDeletionBlocker OrgOwnerDeletionBlocker "
            "ManagedDomainDeletionBlocker SCIMProvisionedDeletionBlocker ");
  EXPECT_EQ(top_level("account_deletion_rpcs.proto"),
            "GetAccountDeletionStatusRequest GetAccountDeletionStatusResponse "
            "ScheduleAccountDeletionRequest ScheduleAccountDeletionResponse "
            "CancelAccountDeletionRequest CancelAccountDeletionResponse "
            "GetManagedAccountDeletionStatusRequest "
            "GetManagedAccountDeletionStatusResponse "
            "ScheduleManagedAccountDeletionRequest "
            "ScheduleManagedAccountDeletionResponse "
            "CancelManagedAccountDeletionRequest "
            "CancelManagedAccountDeletionResponse ");
}

TEST(OrgServiceSchema, EnumsAndIrregularShapes) {
  const std::vector<std::pair<std::string_view, std::string_view>> kEnums = {
      {"MemberRole",
       "MEMBER_ROLE_UNSPECIFIED=0 MEMBER_ROLE_OWNER=1 MEMBER_ROLE_ADMIN=2 "
       "MEMBER_ROLE_MEMBER=3 MEMBER_ROLE_AUDITOR=4"},
      {"MemberSource",
       "MEMBER_SOURCE_UNSPECIFIED=0 MEMBER_SOURCE_SSO_JIT=1 "
       "MEMBER_SOURCE_SCIM=2 MEMBER_SOURCE_INVITATION=3 "
       "MEMBER_SOURCE_MANUAL=4"},
      {"MemberState",
       "MEMBER_STATE_UNSPECIFIED=0 MEMBER_STATE_ACTIVE=1 "
       "MEMBER_STATE_SUSPENDED=2"},
      {"GroupSource",
       "GROUP_SOURCE_UNSPECIFIED=0 GROUP_SOURCE_LOCAL=1 GROUP_SOURCE_SCIM=2 "
       "GROUP_SOURCE_SYSTEM=3"},
      {"InvitationState",
       "INVITATION_STATE_UNSPECIFIED=0 INVITATION_STATE_PENDING=1"},
      {"AccessLinkState",
       "ACCESS_LINK_STATE_UNSPECIFIED=0 ACCESS_LINK_STATE_PENDING=1 "
       "ACCESS_LINK_STATE_CONSUMED=2 ACCESS_LINK_STATE_EXPIRED=3"},
      {"AccessLinkOperationKind",
       "ACCESS_LINK_OPERATION_KIND_UNSPECIFIED=0 "
       "ACCESS_LINK_OPERATION_KIND_CONNECTED_APP_SIGN_IN=1 "
       "ACCESS_LINK_OPERATION_KIND_SSH_PRINCIPAL_CERT=2 "
       "ACCESS_LINK_OPERATION_KIND_SECRET_RELEASE=3 "
       "ACCESS_LINK_OPERATION_KIND_X509_SIGN_CERT=4"},
      {"AddTeamMemberPrecheckError.Reason",
       "REASON_UNSPECIFIED=0 REASON_NOT_ORG_MEMBER=1 "
       "REASON_NO_LINKED_DEVICE=2 REASON_ONLY_MANAGED_ENCLAVES=3 "
       "REASON_CROSS_ORG=4 REASON_DEVICE_NOT_LINKED_TO_USER=5 "
       "REASON_NO_IDENTITY_DOCUMENT_ON_FILE=6"},
  };
  for (const auto& [name, want] : kEnums) {
    EXPECT_EQ(EnumShape(Full(name)), want) << name;
  }
  EXPECT_TRUE(FindEnum(Full("GroupSource"))
                  ->FindValueByName("GROUP_SOURCE_SYSTEM")
                  ->options()
                  .deprecated());
  EXPECT_EQ(ov::AddTeamMemberPrecheckError::Reason_Name(
                ov::AddTeamMemberPrecheckError::REASON_CROSS_ORG),
            "REASON_CROSS_ORG");

  // Messages with gaps, oneofs, declaration order or a map.
  const std::vector<std::pair<std::string_view, std::string_view>> kShapes = {
      {"Member",
       "string user_id=1; string email=2; string display_name=3; "
       "quellora.orgsvc.v1.MemberRole role=4; "
       "quellora.orgsvc.v1.MemberSource source=5; "
       "quellora.orgsvc.v1.MemberState state=6; "
       "google.protobuf.Timestamp joined_at=7; quellora.orgsvc.v1.Seat seat=8"},
      {"GetMembersByEmailRequest",
       "quellora.orgsvc.v1.GetMembersByEmailRequest.Base base=2"},
      {"GetMembersByEmailRequest.Base",
       "string organization_id=1; repeated string emails=2"},
      {"GetMemberResponse",
       "quellora.orgsvc.v1.Member member=1; "
       "quellora.orgsvc.v1.GetMemberResponse.Allowed allowed=10 oneof access; "
       "quellora.orgsvc.v1.GetMemberResponse.Suspended suspended=11 oneof "
       "access; quellora.orgsvc.v1.GetMemberResponse.Unseated unseated=12 "
       "oneof access"},
      {"UpdateMemberRequest",
       "string org_qor=1; string principal_qor=2; string reason=3; "
       "quellora.orgsvc.v1.UpdateMemberRequest.SetSeat set_seat=10 oneof op; "
       "quellora.orgsvc.v1.UpdateMemberRequest.Suspend suspend=11 oneof op; "
       "quellora.orgsvc.v1.UpdateMemberRequest.Reactivate reactivate=12 "
       "oneof op; quellora.orgsvc.v1.UpdateMemberRequest.SetRole set_role=13 "
       "oneof op"},
      {"MemberChangeWarning",
       "string principal_qor=1; "
       "quellora.orgsvc.v1.MemberChangeWarning.ShareHolderDowngrade "
       "share_holder_downgrade=10 oneof kind"},
      {"OrgMembership",
       "quellora.orgsvc.v1.Member member=4 oneof union; "
       "quellora.orgsvc.v1.ServiceAccountMember service_account_member=5 "
       "oneof union"},
      {"OrgUserMembership",
       "string user_uri=1; quellora.orgsvc.v1.OrgInfo org=2; string role=3"},
      {"AccessLink",
       "string resource_display_name=1; string target_email=2; "
       "string emitted_by=3; quellora.orgsvc.v1.AccessLinkState state=4; "
       "google.protobuf.Timestamp expires_at=5; string link_url=7; "
       "string code=8; string resource_qor=9; "
       "quellora.orgsvc.v1.AccessLinkOperationKind operation_kind=10; "
       "google.protobuf.Timestamp created_at=11; "
       "google.protobuf.Timestamp used_at=12"},
      {"PendingInvitation",
       "string org_qor=1; string organization_name=2; "
       "quellora.orgsvc.v1.MemberRole role=3; string invitation_snowflake=4; "
       "google.protobuf.Timestamp expires_at=5"},
      {"AccountDeletionStatus",
       "quellora.orgsvc.v1.AccountDeletionRequest deletion_request=1 oneof "
       "union; quellora.orgsvc.v1.ProjectedAccountDeletion "
       "projected_deletion=3 oneof union; repeated "
       "quellora.orgsvc.v1.AccountDeletionBlocker blockers=2"},
      {"GetUsersByJourneyRequest.Base",
       "string journey_id=1; repeated string user_ids=2"},
      {"GetUsersByOrgRequest.Base",
       "repeated string user_ids=1; string organization_id=2"},
      {"GetUsersBySelfRequest.Base", "repeated string user_ids=1"},
      {"GetUsersRequest.Base",
       "repeated string user_ids=1; string organization_id=2; bytes "
       "team_id=3; quellora.bottle.v1.Bottle proposal_bottle=4; int64 "
       "formation_lobby_code=5; int64 invitation_lobby_code=6; repeated "
       "quellora.bottle.v1.Bottle device_user_claims=7; "
       "quellora.orgsvc.v1.ResourceRef resource_ref=8"},
      {"GetUserDevicesResponse",
       "repeated quellora.orgsvc.v1.GetUserDevicesResponse.UserDevicesEntry "
       "user_devices=1"},
      {"GetUserDevicesResponse.UserDevicesEntry",
       "string key=1; quellora.orgsvc.v1.MemberDevices value=2"},
      {"ScopeHintsEnvelope",
       "quellora.orgsvc.v1.IntentScopeHints unsigned=1 oneof variant; "
       "quellora.orgsvc.v1.AuthenticatedIntentScopeHints signed=2 oneof "
       "variant"},
      {"IntentScopeHints",
       "repeated bytes principal_enclave_hashes=1; repeated "
       "quellora.orgsvc.v1.ExecutorMembership executor_memberships=2; "
       "repeated quellora.bottle.v1.Bottle deal_claims=3; repeated bytes "
       "intent_team_base_hashes=4; repeated "
       "quellora.orgsvc.v1.RevokedMembership revoked_memberships=5"},
      {"Grant",
       "string org_qor=1; string resource_qor=2; string grantee_qor=3; "
       "quellora.authz.v1.Tier tier=4; string granted_by=5; "
       "google.protobuf.Timestamp created_at=6; "
       "google.protobuf.Timestamp updated_at=7"},
  };
  for (const auto& [name, want] : kShapes) {
    EXPECT_EQ(Shape(Full(name)), want) << name;
  }
  EXPECT_TRUE(FindMessage(Full("GetUserDevicesResponse.UserDevicesEntry"))
                  ->options()
                  .map_entry());
  // Only the deprecated lookup's two messages carry a message option.
  EXPECT_TRUE(FindMessage(Full("GetUsersRequest"))->options().deprecated());
  EXPECT_TRUE(FindMessage(Full("GetUsersResponse"))->options().deprecated());
  EXPECT_FALSE(
      FindMessage(Full("GetUsersRequest.Base"))->options().deprecated());
  // Messages that have no fields at all.
  for (std::string_view name : {"GetMemberResponse.Allowed",
                                "GetMemberResponse.Suspended",
                                "GetMemberResponse.Unseated",
                                "UpdateMemberRequest.Suspend",
                                "UpdateMemberRequest.Reactivate",
                                "ChangeMembershipRoleResponse",
                                "TransferOwnershipResponse",
                                "RemoveMemberResponse",
                                "LeaveOrgResponse",
                                "ListOrgMembershipsForEnclaveRequest.Base",
                                "VerifiedEmailRequired",
                                "DeleteGroupResponse",
                                "AddGroupMemberResponse",
                                "RemoveGroupMemberResponse",
                                "PutGrantsResponse",
                                "DeleteGrantResponse",
                                "CancelInvitationResponse",
                                "ListMyPendingInvitationsRequest",
                                "DeleteAccessLinkResponse",
                                "SendAccessLinkEmailResponse",
                                "SelfDeletionInitiator",
                                "GetAccountDeletionStatusRequest",
                                "ScheduleAccountDeletionRequest",
                                "CancelAccountDeletionRequest",
                                "CancelAccountDeletionResponse",
                                "CancelManagedAccountDeletionResponse"}) {
    const pb::Descriptor* message = FindMessage(Full(name));
    ASSERT_NE(message, nullptr) << name;
    EXPECT_EQ(message->field_count(), 0) << name;
  }
}

TEST(OrgServiceSchema, RequestsTheSystemSends) {
  // Lookup by e-mail: base under field 2, no field 1.
  ov::GetMembersByEmailRequest by_email;
  by_email.mutable_base()->set_organization_id("q");
  by_email.mutable_base()->add_emails("a@b");
  EXPECT_EQ(Hex(by_email.SerializeAsString()), "12 08 0a 01 71 12 03 61 40 62");
  EXPECT_EQ(Json(by_email),
            "{\"base\":{\"organizationId\":\"q\",\"emails\":[\"a@b\"]}}");
  // A field 1 arriving is kept and written out again.
  const std::string with_one = Unhex("0a 01 78 12 08 0a 01 71 12 03 61 40 62");
  ov::GetMembersByEmailRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(with_one));
  EXPECT_EQ(decoded.base().emails(0), "a@b");
  EXPECT_EQ(Hex(decoded.SerializeAsString()),
            "12 08 0a 01 71 12 03 61 40 62 0a 01 78");

  // Listing organisations: no field at all, or an empty base.
  ov::ListOrganizationsRequest organizations;
  EXPECT_EQ(organizations.SerializeAsString(), "");
  organizations.mutable_base();
  EXPECT_EQ(Hex(organizations.SerializeAsString()), "12 00");

  // Member listing: first page without `page`, later pages with the cursor
  // byte for byte.
  ov::ListMembersRequest members;
  members.mutable_base()->set_organization_id("q");
  EXPECT_EQ(Hex(members.SerializeAsString()), "12 03 0a 01 71");
  members.mutable_base()
      ->mutable_page()
      ->mutable_direction_or_cursor()
      ->set_cursor(std::string("\x00\xff", 2));
  EXPECT_EQ(Hex(members.SerializeAsString()),
            "12 0b 0a 01 71 12 06 12 04 12 02 00 ff");

  // Group listing is flat: org_qor is field 1, page field 2.
  ov::ListGroupsRequest groups;
  groups.set_org_qor("q");
  EXPECT_EQ(Hex(groups.SerializeAsString()), "0a 01 71");
  groups.mutable_page()->mutable_direction_or_cursor()->set_cursor("c");
  EXPECT_EQ(Hex(groups.SerializeAsString()), "0a 01 71 12 05 12 03 12 01 63");
  ov::ListGroupsResponse listed;
  ASSERT_TRUE(listed.ParseFromString(Unhex("0a 06 0a 01 67 12 01 6e 12 00")));
  ASSERT_EQ(listed.groups_size(), 1);
  EXPECT_EQ(listed.groups(0).group_qor(), "g");
  EXPECT_EQ(listed.groups(0).name(), "n");
  EXPECT_EQ(listed.next_cursor(), "");
}

TEST(OrgServiceSchema, EmptyMembersAndOneofs) {
  ov::UpdateMemberRequest update;
  update.mutable_suspend();
  EXPECT_EQ(Hex(update.SerializeAsString()), "5a 00");
  update.mutable_reactivate();
  EXPECT_FALSE(update.has_suspend());
  EXPECT_EQ(Hex(update.SerializeAsString()), "62 00");
  update.mutable_set_role()->set_role(ov::MEMBER_ROLE_AUDITOR);
  EXPECT_EQ(update.op_case(), ov::UpdateMemberRequest::kSetRole);
  EXPECT_EQ(Hex(update.SerializeAsString()), "6a 02 08 04");

  ov::AccountDeletionInitiator initiator;
  EXPECT_EQ(initiator.SerializeAsString(), "");
  initiator.mutable_self();
  EXPECT_EQ(Hex(initiator.SerializeAsString()), "0a 00");
  ov::AccountDeletionInitiator back;
  ASSERT_TRUE(back.ParseFromString(Unhex("0a 00")));
  EXPECT_EQ(back.union_case(), ov::AccountDeletionInitiator::kSelf);

  // The members of `union` come first in declaration, blockers stay outside.
  ov::AccountDeletionStatus status;
  status.mutable_projected_deletion();
  status.add_blockers()->mutable_managed_domain()->set_domain("d");
  status.mutable_deletion_request()->set_user_qor("u");
  EXPECT_FALSE(status.has_projected_deletion());
  EXPECT_EQ(status.blockers_size(), 1);

  ov::OrgMembership membership;
  ASSERT_TRUE(membership.ParseFromString(Unhex("22 03 0a 01 75 2a 00")));
  EXPECT_EQ(membership.union_case(), ov::OrgMembership::kServiceAccountMember);

  // A present but empty slot differs from none; the last member on the wire
  // wins.
  ov::User user;
  EXPECT_EQ(user.SerializeAsString(), "");
  user.mutable_sign_on_slot();
  EXPECT_EQ(Hex(user.SerializeAsString()), "0a 00");
  ov::SignOnSlot slot;
  ASSERT_TRUE(slot.ParseFromString(Unhex("0a 03 0a 01 67 1a 03 0a 01 65")));
  EXPECT_EQ(slot.union_case(), ov::SignOnSlot::kEmail);
  EXPECT_EQ(slot.email().email(), "e");
  ov::ScopeHintsEnvelope envelope;
  EXPECT_EQ(envelope.SerializeAsString(), "");
  ASSERT_TRUE(envelope.ParseFromString(Unhex("12 00 0a 00")));
  EXPECT_EQ(envelope.variant_case(), ov::ScopeHintsEnvelope::kUnsigned);

  ov::IntentScopeHints hints;
  hints.add_principal_enclave_hashes("");
  hints.add_intent_team_base_hashes("");
  EXPECT_EQ(Hex(hints.SerializeAsString()), "0a 00 22 00");

  ov::ExecutorMembership executor;
  executor.set_user_db_id("u");
  executor.set_issuer_team_base_hash(std::string("\x01", 1));
  ov::RevokedMembership revoked;
  ASSERT_TRUE(revoked.ParseFromString(executor.SerializeAsString()));
  EXPECT_EQ(revoked.user_db_id(), "u");
  EXPECT_EQ(revoked.issuer_team_base_hash(), std::string("\x01", 1));

  EXPECT_EQ(ov::VerifiedEmailRequired().SerializeAsString(), "");
  EXPECT_EQ(ov::ListOrgMembershipsForEnclaveRequest::Base().ByteSizeLong(), 0u);
  EXPECT_EQ(ov::CancelInvitationResponse().ByteSizeLong(), 0u);
  EXPECT_EQ(ov::ListMyPendingInvitationsRequest().ByteSizeLong(), 0u);
  EXPECT_EQ(ov::CancelManagedAccountDeletionResponse().ByteSizeLong(), 0u);
}

TEST(OrgServiceSchema, LookupsAndUnknownValues) {
  ov::GetUsersBySelfRequest self;
  EXPECT_EQ(self.SerializeAsString(), "");
  self.mutable_base();
  EXPECT_EQ(Hex(self.SerializeAsString()), "12 00");

  // The journey lookup puts its selector first.
  ov::GetUsersByJourneyRequest::Base journey;
  journey.set_journey_id("j");
  EXPECT_EQ(Hex(journey.SerializeAsString()), "0a 01 6a");
  ov::GetUsersByOrgRequest::Base by_org;
  ASSERT_TRUE(by_org.ParseFromString(journey.SerializeAsString()));
  ASSERT_EQ(by_org.user_ids_size(), 1);
  EXPECT_EQ(by_org.user_ids(0), "j");

  // int64, not zigzag: a negative code takes ten bytes.
  ov::GetUsersByFormationLobbyRequest::Base lobby;
  lobby.set_formation_lobby_code(-1);
  EXPECT_EQ(Hex(lobby.SerializeAsString()), "10 ff ff ff ff ff ff ff ff ff 01");

  // The lookup responses share one wire form with the deprecated one.
  ov::GetUsersByOrgResponse entries;
  entries.add_entries()->set_user_id("u");
  ov::GetUsersResponse old;
  ASSERT_TRUE(old.ParseFromString(entries.SerializeAsString()));
  EXPECT_EQ(old.entries(0).user_id(), "u");

  // Map: the last value of a repeated key wins; an entry without value is an
  // empty MemberDevices.
  ov::GetUserDevicesResponse devices;
  ASSERT_TRUE(devices.ParseFromString(
      Unhex("0a 08 0a 01 6b 12 03 0a 01 61 0a 08 0a 01 6b 12 03 0a 01 62 "
            "0a 03 0a 01 7a")));
  ASSERT_EQ(devices.user_devices_size(), 2);
  EXPECT_EQ(devices.user_devices().at("k").user_id(), "b");
  EXPECT_EQ(devices.user_devices().at("z").ByteSizeLong(), 0u);

  // Open enums and undeclared fields survive a round trip.
  const std::string invitation_bytes = Unhex("18 07 28 02 48 09 50 01");
  ov::Invitation invitation;
  ASSERT_TRUE(invitation.ParseFromString(invitation_bytes));
  EXPECT_EQ(invitation.state(), 2);
  EXPECT_EQ(invitation.role(), 7);
  EXPECT_EQ(invitation.seat(), 9);
  EXPECT_EQ(invitation.SerializeAsString(), invitation_bytes);
  invitation.Clear();
  invitation.set_state(ov::INVITATION_STATE_UNSPECIFIED);
  EXPECT_EQ(invitation.SerializeAsString(), "");

  const std::string link_bytes = Unhex("32 01 78 20 04 50 05");
  ov::AccessLink link;
  ASSERT_TRUE(link.ParseFromString(link_bytes));
  EXPECT_EQ(link.state(), 4);
  EXPECT_EQ(link.operation_kind(), 5);
  EXPECT_EQ(link.SerializeAsString(), Unhex("20 04 50 05 32 01 78"));
  ov::AccessLink again;
  ASSERT_TRUE(again.ParseFromString(link.SerializeAsString()));
  EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field_count(), 1);
}

// Whole package: only true once every share of it is in the schema tree.
TEST(OrgServiceSchema, PackageTotals) {
  int top_level = 0;
  int nested = 0;
  int map_entries = 0;
  std::function<void(const pb::Descriptor*)> walk =
      [&](const pb::Descriptor* message) {
        for (int i = 0; i < message->nested_type_count(); ++i) {
          const pb::Descriptor* inner = message->nested_type(i);
          ++(inner->options().map_entry() ? map_entries : nested);
          walk(inner);
        }
      };
  std::vector<std::string> files = FilesOf(kPackage);
  for (const std::string& name : files) {
    const pb::FileDescriptor* file = ::qo::proto::Pool()->FindFileByName(name);
    top_level += file->message_type_count();
    for (int i = 0; i < file->message_type_count(); ++i) {
      walk(file->message_type(i));
    }
  }
  EXPECT_EQ(CountPackage(kPackage), (Counts{220, 509, 24, 2}));
  EXPECT_EQ(top_level, 366);
  EXPECT_EQ(nested, 134);
  EXPECT_EQ(map_entries, 9);
  EXPECT_NE(
      ::qo::proto::Pool()->FindFileByName(kDir + "seat_commitment_error.proto"),
      nullptr);
  EXPECT_NE(::qo::proto::Pool()->FindServiceByName(Full("IDPMetadataService")),
            nullptr);
  // The service file is the last of the package to register: nothing imports
  // it.
  for (const std::string& name : files) {
    for (const std::string& import : Imports(name)) {
      EXPECT_NE(import, kDir + "orgsvc_service.proto") << name;
    }
  }
}

}  // namespace
