// Schema of the convenience store's read model: files, imports, shapes, the
// service definition, wire forms, and a reflection round trip of every
// message through binary, JSON and Any.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/conveniencestore/v1/create_vault_folder.pb.h"
#include "quellora/conveniencestore/v1/crypto_wallet_resource_record.pb.h"
#include "quellora/conveniencestore/v1/delete_vault_node.pb.h"
#include "quellora/conveniencestore/v1/generate_create_saml2_idp_proposal_request.pb.h"
#include "quellora/conveniencestore/v1/generate_create_saml2_sp_proposal_request.pb.h"
#include "quellora/conveniencestore/v1/generate_delete_saml2_idp_proposal_request.pb.h"
#include "quellora/conveniencestore/v1/generate_sign_managedkey_proposal_request.pb.h"
#include "quellora/conveniencestore/v1/get_exec_policies.pb.h"
#include "quellora/conveniencestore/v1/get_issuance_resource.pb.h"
#include "quellora/conveniencestore/v1/get_proposal_resource.pb.h"
#include "quellora/conveniencestore/v1/get_saml2_resources_response.pb.h"
#include "quellora/conveniencestore/v1/issuance_resource_record.pb.h"
#include "quellora/conveniencestore/v1/list_connected_apps_by_org_response.pb.h"
#include "quellora/conveniencestore/v1/list_enclave_resources.pb.h"
#include "quellora/conveniencestore/v1/list_saml2_resources_by_org.pb.h"
#include "quellora/conveniencestore/v1/list_passwords_by_org.pb.h"
#include "quellora/conveniencestore/v1/list_saml2_resources_request.pb.h"
#include "quellora/conveniencestore/v1/list_team_versions.pb.h"
#include "quellora/conveniencestore/v1/list_vault_nodes_by_org.pb.h"
#include "quellora/conveniencestore/v1/list_wallet_activity.pb.h"
#include "quellora/conveniencestore/v1/managedsigning_resource_record.pb.h"
#include "quellora/conveniencestore/v1/move_vault_node.pb.h"
#include "quellora/conveniencestore/v1/rename_vault_node.pb.h"
#include "quellora/conveniencestore/v1/set_vault_node_starred.pb.h"
#include "quellora/conveniencestore/v1/team_version_resource_record.pb.h"
#include "quellora/conveniencestore/v1/tombstone.pb.h"
#include "quellora/conveniencestore/v1/tree_scope.pb.h"
#include "quellora/conveniencestore/v1/vault_node.pb.h"
#include "quellora/conveniencestore/v1/vault_summary.pb.h"
#include "quellora/conveniencestore/v1/wallet_activity_record.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace cs = quellora::conveniencestore::v1;

// Holds a protobuf package to expectations written out by hand, so a change to the schema needs a
// matching edit here. Some tests read descriptors from the pool and compare them with text tables,
// through helpers that turn a file, message or enum into one line. Others drive the generated
// classes and compare exact bytes. The last test walks every message found by AllMessages, has
// Filler populate it by reflection, and compares copies that went through several encodings. The
// tests share constants and read-only descriptors, so they can run in any order.
constexpr std::string_view kPackage = "quellora.conveniencestore.v1";
// Ends in a slash because file names are built by plain concatenation and the service's imports
// are checked with this value as a prefix.
const std::string kDir = "quellora/conveniencestore/v1/";

// Takes a name relative to the package, and a nested type is written with a dot: Full("TreeScope")
// gives "quellora.conveniencestore.v1.TreeScope", and Full("GetExecPoliciesResponse.Team") names
// the inner message. Both views are converted to std::string first because a string and a
// string_view cannot be joined with +.
std::string Full(std::string_view name) {
  return std::string(kPackage) + "." + std::string(name);
}

// Gives null when the pool has no file of that name. Declares tests for that; AllMessages uses the
// result directly and so depends on FilesOf naming files that the pool can find.
const pb::FileDescriptor* File(const std::string& name) {
  return ::qo::proto::Pool()->FindFileByName(name);
}

// Every message of the package, nested ones included.
std::vector<const pb::Descriptor*> AllMessages() {
  // Filled in visiting order. Files come out last first, while within a file the messages keep
  // their declaration order and a nested type directly follows its parent. For file A with M1{N}
  // and M2, then file B with M3, the result is M3, M1, N, M2.
  std::vector<const pb::Descriptor*> all;
  // An explicit stack in place of recursion, so nesting of any depth is reached with one loop.
  std::vector<const pb::Descriptor*> pending;
  for (const std::string& name : FilesOf(kPackage)) {
    const pb::FileDescriptor* file = File(name);
    // Pushed from last to first because the stack hands back the newest entry first; this restores
    // declaration order within the file.
    for (int i = file->message_type_count() - 1; i >= 0; --i) {
      pending.push_back(file->message_type(i));
    }
  }
  while (!pending.empty()) {
    const pb::Descriptor* message = pending.back();
    pending.pop_back();
    all.push_back(message);
    // Nested types go on top of the stack, so they are visited before the parent's next sibling.
    // Map entry types are nested types too, which is why callers meet them here and have to treat
    // them separately.
    for (int i = message->nested_type_count() - 1; i >= 0; --i) {
      pending.push_back(message->nested_type(i));
    }
  }
  return all;
}

// The top-level types of a file in declaration order, enums first:
// "enum E; A{Nested,...}; B".
std::string Declares(const std::string& name) {
  // Only the first level of nesting is printed, and services, nested enums and extensions are left
  // out. A file that holds nothing but a service therefore gives an empty string.
  const pb::FileDescriptor* file = File(name);
  // The marker cannot equal a real declaration list, so a missing file shows up as a readable
  // mismatch instead of a null dereference.
  if (file == nullptr) return "<no such file>";
  std::string out;
  // Puts the separator before a part, and only once something has been written, so the result has
  // no leading or trailing "; " whichever of the two loops writes first.
  auto add = [&out](const std::string& part) {
    if (!out.empty()) out += "; ";
    out += part;
  };
  for (int i = 0; i < file->enum_type_count(); ++i) {
    add("enum " + file->enum_type(i)->name());
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* message = file->message_type(i);
    std::string part = message->name();
    // The braces appear only when there is something to list: Tombstone prints bare, while a
    // request with an inner Base prints as "ListTeamVersionsRequest{Base}". A map field shows its
    // generated entry type in the same place, as in "GetSAML2ResourcesResponse{ResourcesEntry}".
    if (message->nested_type_count() > 0) {
      part += "{";
      for (int n = 0; n < message->nested_type_count(); ++n) {
        if (n > 0) part += ",";
        part += message->nested_type(n)->name();
      }
      part += "}";
    }
    add(part);
  }
  return out;
}

// Rebuilds the JSON name that protobuf derives by default: underscores vanish and the character
// after one is raised. "idp_resource_qor" becomes "idpResourceQor". A field with a custom
// json_name that differs from this result fails the comparison in the first test.
std::string LowerCamel(const std::string& name) {
  std::string out;
  // Remembers an underscore until the next other character, so a run of underscores counts as one
  // and a trailing one simply disappears.
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // Lower-case ASCII letters lie 32 above their capitals, so 'b' (98) becomes 'B' (66). A
      // digit after an underscore is copied as it is and still uses up the flag: "a_1b" gives
      // "a1b", not "a1B".
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      upper = false;
    }
  }
  return out;
}

// The package's files are proto3 and set no options, except the map entries
// of the two getter responses and the idempotency level of procedures; the
// only proto3 optional field is the batch step of an issued resource.
TEST(ConvenienceStoreSchema, CountsAndPlainProto3) {
  // 174 messages plus the two map entry types; five enums; one service.
  EXPECT_EQ(CountPackage(kPackage), (Counts{70, 176, 5, 1}));

  // Map entry messages are generated from a map field, with the field name in camel case plus
  // "Entry". They are the only messages allowed to carry an option, so a new map field in the
  // package must be added here.
  const std::vector<std::string> map_entries = {
      Full("GetSAML2ResourcesResponse.ResourcesEntry"),
      Full("GetManagedSigningResourcesResponse.ResourcesEntry")};
  // Counts how many of the listed names were really visited. Without it, a stale name in the list
  // would go unnoticed, because the loop below looks only at messages that exist.
  int entries = 0;
  std::vector<std::string> optional_fields;
  for (const std::string& name : FilesOf(kPackage)) {
    const pb::FileDescriptor* file = File(name);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    // A size of zero means that no option is set. The option messages track presence, so even an
    // option written out with its default value would add bytes and fail.
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << name;
    for (int e = 0; e < file->enum_type_count(); ++e) {
      EXPECT_EQ(file->enum_type(e)->options().ByteSizeLong(), 0u);
      for (int v = 0; v < file->enum_type(e)->value_count(); ++v) {
        EXPECT_EQ(file->enum_type(e)->value(v)->options().ByteSizeLong(), 0u);
      }
    }
    // Covers the service's own options only. The options of its methods are not empty for
    // idempotent procedures and are checked in ServiceProceduresInOrder.
    for (int s = 0; s < file->service_count(); ++s) {
      EXPECT_EQ(file->service(s)->options().ByteSizeLong(), 0u);
    }
  }
  for (const pb::Descriptor* message : AllMessages()) {
    // Copied because the descriptor's options are read-only and the map flag has to be removed
    // before the size check below.
    pb::MessageOptions options = message->options();
    const bool is_entry =
        std::find(map_entries.begin(), map_entries.end(),
                  message->full_name()) != map_entries.end();
    // Works in both directions: an unlisted map entry fails, and so does a listed message that is
    // not one.
    EXPECT_EQ(options.map_entry(), is_entry) << message->full_name();
    entries += is_entry;
    // With the flag gone, the same zero-size test fits ordinary messages and map entries alike.
    options.clear_map_entry();
    EXPECT_EQ(options.ByteSizeLong(), 0u) << message->full_name();
    // Declares prints neither nested enums nor nested extensions, so their absence is established
    // here; otherwise one could be added without changing any expected declaration line.
    EXPECT_EQ(message->enum_type_count(), 0) << message->full_name();
    EXPECT_EQ(message->extension_count(), 0) << message->full_name();
    for (int f = 0; f < message->field_count(); ++f) {
      const pb::FieldDescriptor* field = message->field(f);
      EXPECT_EQ(field->options().ByteSizeLong(), 0u) << field->full_name();
      EXPECT_EQ(field->json_name(), LowerCamel(field->name()))
          << field->full_name();
      // Looks at the keyword in the schema and not at presence in general, so message fields and
      // oneof members, which also track presence, are not collected.
      if (field->has_optional_keyword()) {
        optional_fields.push_back(field->full_name());
      }
    }
  }
  EXPECT_EQ(entries, 2);
  // Compared as an ordered list. A further optional field would have to be placed in the visiting
  // order of AllMessages, which takes the files from last to first.
  EXPECT_EQ(optional_fields,
            std::vector<std::string>{Full("IssuanceResourceItem.batch_step")});
}

// Checks a table with one row per file, then the service file by itself, and finally that the
// table and the service file together are exactly the package. A new schema file needs a row here,
// and usually new totals below and in the first test.
TEST(ConvenienceStoreSchema, FilesDeclarationsAndImportsInOrder) {
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::string tier = "quellora/authz/v1/tier.proto";
  const std::string sr = "quellora/requestsigning/v1/signed_request.proto";
  const std::string page = "quellora/page/v1/page_params.proto";
  const std::string bra =
      "quellora/teamresource/v1/base_resource_attributes.proto";
  const std::string invoke = "quellora/enclave/v1/invoke_request.proto";
  // Expands a bare stem to a full import path: c("tree_scope") gives
  // "quellora/conveniencestore/v1/tree_scope.proto". Imports from other packages are spelled out
  // or use the short constants above.
  auto c = [this_dir = kDir](const char* name) {
    return this_dir + name + ".proto";
  };
  // One row of the table: the full path, the line that Declares must return, and the imports. The
  // imports are compared as a vector, so a reordered import line fails even if the set is the
  // same.
  struct Case {
    std::string file;
    std::string declares;
    std::vector<std::string> imports;
  };
  // File stems and message names do not always follow each other: "vault_node" declares
  // ResourceTreeNode and its relatives, for example. The row order is free, since the names are
  // sorted before they are compared with the package.
  const std::vector<Case> cases = {
      // Nodes, scopes, summaries and tombstones.
      {c("vault_node"),
       "ResourceTreeNodeFacts; ResourceTreeNodeExtras; WalletExtras; "
       "SigningKeyExtras; FederatedIdentityExtras; ResourceTreeNodeAccess; "
       "ResourceTreeNode",
       {ts, tier, "quellora/vaulttypes/v1/resource_category.proto"}},
      {c("tree_scope"),
       "enum TreeScopeFilter; TreeScope; TeamSetScope; OrgScope",
       {}},
      {c("vault_summary"),
       "enum CustodyClass; ResourceTreeSummary",
       {c("tree_scope"), c("vault_node")}},
      {c("tombstone"), "Tombstone", {}},
      // Tree listings and edits.
      {c("list_vaults_by_org"),
       "ListResourceTreesByOrgRequest{Base}; ListResourceTreesByOrgResponse",
       {c("tree_scope"), c("vault_summary"), sr}},
      {c("list_vault_nodes_by_org"),
       "LabelPath; ListResourceTreeNodesByOrgRequest{Base}; "
       "ListResourceTreeNodesByOrgResponse",
       {c("vault_node"), sr}},
      {c("list_shared_entry_points_by_org"),
       "ListSharedEntryPointsByOrgRequest{Base}; SharedEntryPoint; "
       "ListSharedEntryPointsByOrgResponse",
       {c("vault_node"), sr}},
      {c("list_starred_vault_node_ids_by_org"),
       "ListStarredResourceTreeNodeIdsByOrgRequest{Base}; StarredNodeRef; "
       "ListStarredResourceTreeNodeIdsByOrgResponse",
       {sr}},
      {c("list_starred_vault_nodes_by_org"),
       "ListStarredResourceTreeNodesByOrgRequest{Base}; "
       "StarredResourceTreeNode; ListStarredResourceTreeNodesByOrgResponse",
       {c("vault_node"), sr}},
      {c("create_vault_folder"),
       "CreateResourceTreeFolderRequest{Base,InitialGrant}; "
       "CreateResourceTreeFolderResponse",
       {tier, c("list_vault_nodes_by_org"), sr}},
      {c("move_vault_node"),
       "MoveResourceTreeNodeRequest{Base}; MoveResourceTreeNodeResponse",
       {c("list_vault_nodes_by_org"), sr}},
      {c("rename_vault_node"),
       "RenameResourceTreeNodeRequest{Base}; RenameResourceTreeNodeResponse",
       {sr}},
      {c("delete_vault_node"),
       "DeleteResourceTreeNodeRequest{Base}; DeleteResourceTreeNodeResponse",
       {c("list_vault_nodes_by_org"), sr}},
      {c("set_vault_node_starred"),
       "SetResourceTreeNodeStarredRequest{Base}; "
       "SetResourceTreeNodeStarredResponse",
       {sr}},
      // Team versions and enclave resources.
      {c("list_team_versions"),
       "ListTeamVersionsRequest{Base}; ListTeamVersionsResponse; "
       "TeamVersionRecord",
       {ts, c("tombstone"), sr, "quellora/teamresource/v1/team_info.proto"}},
      {c("list_team_versions_by_org"),
       "ListTeamVersionsByOrgRequest{Base}; TeamVersionOrgResource; "
       "ListTeamVersionsByOrgResponse",
       {tier, c("list_team_versions"), sr}},
      {c("team_version_resource_record"),
       "TeamVersionResourceRecord",
       {ts, "quellora/bottle/v1/bottle.proto", c("tombstone"),
        "quellora/delegationgraph/v1/delegation_edge.proto",
        "quellora/revocationservice/v1/revocation.proto"}},
      {c("list_team_version_resources"),
       "ListTeamVersionResourcesRequest{Base}; "
       "ListTeamVersionResourcesResponse",
       {c("team_version_resource_record"), sr}},
      {c("list_team_version_resources_by_org"),
       "ListTeamVersionResourcesByOrgRequest{Base}; "
       "ListTeamVersionResourcesByOrgResponse",
       {c("team_version_resource_record"), sr}},
      {c("enclave_resource_record"),
       "EnclaveResourceRecord; EnclaveMembership",
       {ts, c("tombstone"),
        "quellora/delegationgraph/v1/delegation_edge.proto"}},
      {c("list_enclave_resources"),
       "ListEnclaveResourcesRequest{Base}; ListEnclaveResourcesResponse",
       {c("enclave_resource_record"), sr}},
      {c("list_enclave_resources_by_org"),
       "ListEnclaveResourcesByOrgRequest{Base}; "
       "ListEnclaveResourcesByOrgResponse",
       {c("enclave_resource_record"), sr}},
      // Team resource records.
      {c("saml2_resource_record"),
       "SAML2ResourceRecord{Content,UpdateableRecord,UpdateableContent}",
       {ts, c("tombstone"),
        "quellora/saml2/v2/authenticated_idp_state_and_key.proto",
        "quellora/saml2/v2/authenticated_saml2_service_provider.proto"}},
      {c("managedsigning_resource_record"),
       "ManagedSigningResourceRecord{Content,UpdateableRecord,"
       "UpdateableContent}",
       {ts, c("tombstone"),
        "quellora/enclaveservices/managedsigning/v1/"
        "authenticated_signing_keys.proto"}},
      {c("crypto_wallet_resource_record"),
       "CryptoWalletResourceRecord{Content,UpdateableRecord,"
       "UpdateableContent}",
       {ts, c("tombstone"), "quellora/cryptowallet/v1/wallet.proto"}},
      {c("issuance_resource_record"),
       "IssuanceResourceItem",
       {ts, "quellora/issuance/v1/attested.proto",
        "quellora/teamresource/v1/account_sensitivity.proto",
        "quellora/teamresource/v1/notification_policy.proto"}},
      {c("list_saml2_resources_request"), "ListSAML2ResourcesRequest{Base}",
       {sr}},
      {c("list_saml2_resources_response"), "ListSAML2ResourcesResponse",
       {c("saml2_resource_record")}},
      {c("get_saml2_resources_request"), "GetSAML2ResourcesRequest{Base}",
       {sr}},
      {c("get_saml2_resources_response"),
       "GetSAML2ResourcesResponse{ResourcesEntry}",
       {c("saml2_resource_record")}},
      {c("list_managedsigning_resources"),
       "ListManagedSigningResourcesRequest{Base}; "
       "ListManagedSigningResourcesResponse",
       {c("managedsigning_resource_record"), sr}},
      {c("get_managedsigning_resource"),
       "GetManagedSigningResourcesRequest{Base}; "
       "GetManagedSigningResourcesResponse{ResourcesEntry}",
       {c("managedsigning_resource_record"), sr}},
      {c("list_crypto_wallets"),
       "ListCryptoWalletsRequest{Base}; ListCryptoWalletsResponse",
       {c("crypto_wallet_resource_record"), sr}},
      {c("list_issuance_resources"),
       "ListIssuanceResourcesRequest{Base}; ListIssuanceResourcesResponse",
       {c("issuance_resource_record"), sr}},
      {c("get_issuance_resource"),
       "GetIssuanceResourceRequest{Base}; GetIssuanceResourceResponse",
       {c("issuance_resource_record"), sr}},
      // Organisation-wide listings.
      {c("list_saml2_resources_by_org"),
       "ListSAML2ResourcesByOrgRequest{Base}; SAML2OrgResource; "
       "ListSAML2ResourcesByOrgResponse",
       {tier, c("saml2_resource_record"), sr}},
      {c("list_managedsigning_resources_by_org"),
       "ListManagedSigningResourcesByOrgRequest{Base}; "
       "ManagedSigningOrgResource; ListManagedSigningResourcesByOrgResponse",
       {tier, c("managedsigning_resource_record"), sr}},
      {c("list_crypto_wallets_by_org"),
       "ListCryptoWalletsByOrgRequest{Base}; CryptoWalletOrgResource; "
       "ListCryptoWalletsByOrgResponse",
       {tier, c("crypto_wallet_resource_record"), sr}},
      {c("list_issuance_resources_by_org"),
       "ListIssuanceResourcesByOrgRequest{Base}; IssuanceOrgResource; "
       "ListIssuanceResourcesByOrgResponse",
       {tier, c("issuance_resource_record"), sr}},
      {c("connected_app_org_item"),
       "ConnectedAppOrgItem",
       {ts,
        "quellora/enclaveservices/connectedapp/v1/"
        "connected_app_params.proto",
        bra}},
      {c("connected_app_org_resource"), "ConnectedAppOrgResource",
       {tier, c("connected_app_org_item")}},
      {c("list_connected_apps_by_org_request"),
       "ListConnectedAppsByOrgRequest{Base}", {page, sr}},
      {c("list_connected_apps_by_org_response"),
       "ListConnectedAppsByOrgResponse", {c("connected_app_org_resource")}},
      {c("password_org_item"), "PasswordOrgItem",
       {ts, "quellora/secrets/v1/secret_params.proto", bra}},
      {c("password_org_resource"), "PasswordOrgResource",
       {tier, c("password_org_item")}},
      {c("list_passwords_by_org"),
       "ListPasswordsByOrgRequest{Base}; ListPasswordsByOrgResponse",
       {c("password_org_resource"), page, sr}},
      {c("totp_org_item"), "TOTPOrgItem",
       {ts, bra, "quellora/totp/v1/totp_params.proto"}},
      {c("totp_org_resource"), "TOTPOrgResource",
       {tier, c("totp_org_item")}},
      {c("list_totps_by_org"),
       "ListTOTPsByOrgRequest{Base}; ListTOTPsByOrgResponse",
       {c("totp_org_resource"), page, sr}},
      {c("list_passkeys_by_org"),
       "ListPasskeysByOrgRequest{Base}; PasskeyOrgItem; PasskeyOrgResource; "
       "ListPasskeysByOrgResponse",
       {ts, tier,
        "quellora/enclaveservices/webauthn/v2/create_authenticator.proto",
        page, sr, bra}},
      {c("list_saml2_sps_by_org"),
       "ListSAML2SPsByOrgRequest{Base}; SAML2SPOrgItem; SAML2SPOrgResource; "
       "ListSAML2SPsByOrgResponse",
       {ts, tier,
        "quellora/enclaveservices/saml2/v3/create_service_provider.proto",
        page, sr, bra}},
      // Wallet activity.
      {c("wallet_activity_kind"), "enum WalletActivityKind", {}},
      {c("wallet_activity_status"), "enum WalletActivityStatus", {}},
      {c("wallet_activity_failure_reason"),
       "enum WalletActivityFailureReason", {}},
      {c("wallet_activity_record"), "WalletActivityRecord",
       {ts, c("wallet_activity_failure_reason"), c("wallet_activity_kind"),
        c("wallet_activity_status")}},
      {c("list_wallet_activity"),
       "ListWalletActivityRequest{Base}; ListWalletActivityResponse",
       {c("wallet_activity_record"), page, sr}},
      // Proposal generation, execution policies and presets.
      {c("generate_create_saml2_idp_proposal_request"),
       "GenerateCreateSAML2IdentityProviderProposalRequest{Base}",
       {"quellora/saml2/v2/idp_state.proto"}},
      {c("generate_create_saml2_idp_proposal_response"),
       "GenerateCreateSAML2IdentityProviderProposalResponse", {invoke}},
      {c("generate_create_saml2_sp_proposal_request"),
       "GenerateCreateSAML2ServiceProviderProposalRequest{Base}",
       {"quellora/saml2/v2/service_provider.proto"}},
      {c("generate_create_saml2_sp_proposal_response"),
       "GenerateCreateSAML2ServiceProviderProposalResponse", {invoke}},
      {c("generate_delete_saml2_idp_proposal_request"),
       "GenerateDeleteSAML2IdentityProviderProposalRequest{Base}", {}},
      {c("generate_delete_saml2_idp_proposal_response"),
       "GenerateDeleteSAML2IdentityProviderProposalResponse", {invoke}},
      {c("generate_delete_saml2_sp_proposal_request"),
       "GenerateDeleteSAML2ServiceProviderProposalRequest{Base}", {}},
      {c("generate_delete_saml2_sp_proposal_response"),
       "GenerateDeleteSAML2ServiceProviderProposalResponse", {invoke}},
      {c("generate_sign_managedkey_proposal_request"),
       "GenerateSignManagedKeyProposalRequest{Base}", {}},
      {c("generate_sign_managedkey_proposal_response"),
       "GenerateSignManagedKeyProposalResponse", {invoke}},
      {c("get_exec_policies"),
       "GetExecPoliciesRequest{Base}; GetExecPoliciesResponse{Team}",
       {sr, "quellora/teamresource/v1/bottle_policies.proto",
        "quellora/teamresource/v1/preferred_executor.proto"}},
      {c("get_cluster_manager_preset"),
       "GetClusterManagerPresetRequest{Base}; GetClusterManagerPresetResponse",
       {"quellora/oidc/v1/oidc_authority.proto", sr}},
      {c("get_proposal_resource"),
       "GetProposalResourceRequest{Base}; GetProposalResourceResponse",
       {sr}},
  };
  // With the service file this makes the 70 files counted in the first test. The test stops here
  // on a wrong total, before the rows are compared.
  ASSERT_EQ(cases.size(), 69u);
  // Collects the checked paths for two later uses: the service may import only files from this
  // list, and the sorted list must equal the package's files.
  std::vector<std::string> listed;
  for (const Case& item : cases) {
    // Adds the file path to failures inside the loop, since the compared strings alone need not
    // tell which row they came from.
    SCOPED_TRACE(item.file);
    EXPECT_EQ(Declares(item.file), item.declares);
    EXPECT_EQ(Imports(item.file), item.imports);
    listed.push_back(item.file);
  }

  // The service file declares only the service and imports the 49 files of
  // requests and responses, in name order.
  const std::string service_file = c("conveniencestore_service");
  // The empty result proves that the file exists and has no top-level enum or message; a missing
  // file would give the "<no such file>" marker instead.
  EXPECT_EQ(Declares(service_file), "");
  // Must stop the test on null, because the next line dereferences the same lookup.
  ASSERT_NE(File(service_file), nullptr);
  EXPECT_EQ(File(service_file)->service_count(), 1);
  const std::vector<std::string> service_imports = Imports(service_file);
  // Fewer than the 69 rows, since shared types such as tree scopes and resource records are not
  // imported by the service file itself; they come in through the request and response files.
  EXPECT_EQ(service_imports.size(), 49u);
  EXPECT_TRUE(std::is_sorted(service_imports.begin(), service_imports.end()));
  for (const std::string& imported : service_imports) {
    EXPECT_TRUE(imported.starts_with(kDir)) << imported;
    // Ties the imports to rows that were checked above, so the service cannot pull in a file of
    // this directory that the table does not describe.
    EXPECT_NE(std::find(listed.begin(), listed.end(), imported), listed.end())
        << imported;
  }
  // Together with the sort check, the first and last entries fix both ends of the import list.
  EXPECT_EQ(service_imports.front(), c("create_vault_folder"));
  EXPECT_EQ(service_imports.back(), c("set_vault_node_starred"));

  listed.push_back(service_file);
  // The comparison needs both sides in the same order, so it relies on FilesOf returning sorted
  // names. Equality catches a file missing from the table as well as a row without a file.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(FilesOf(kPackage), listed);
}

// One expected method of the service. Its request and response types are not stored, because they
// are derived by adding "Request" and "Response" to the name.
struct Procedure {
  // The bare method name; "GetExecPolicies" stands for GetExecPoliciesRequest and
  // GetExecPoliciesResponse in this package.
  std::string_view name;
  // True means that the level is set to IDEMPOTENT. False means that no level is set at all, which
  // is a stricter demand than merely having another value.
  bool idempotent;
};

// The position is part of the expectation: entry i is compared with method i, and the first 36
// entries are those whose request has the signed wrapper. The flag does not follow from the name:
// GetExecPolicies is not marked, while SetResourceTreeNodeStarred and
// GenerateSignManagedKeyProposal are.
constexpr Procedure kProcedures[] = {
    {"ListTeamVersions", true},
    {"ListTeamVersionResources", true},
    {"ListEnclaveResources", true},
    {"ListSAML2Resources", true},
    {"ListManagedSigningResources", true},
    {"ListCryptoWallets", true},
    {"ListIssuanceResources", true},
    {"ListWalletActivity", true},
    {"ListTeamVersionsByOrg", true},
    {"ListTeamVersionResourcesByOrg", true},
    {"ListEnclaveResourcesByOrg", true},
    {"ListSAML2ResourcesByOrg", true},
    {"ListManagedSigningResourcesByOrg", true},
    {"ListCryptoWalletsByOrg", true},
    {"ListIssuanceResourcesByOrg", true},
    {"ListSAML2SPsByOrg", true},
    {"ListPasskeysByOrg", true},
    {"ListConnectedAppsByOrg", true},
    {"ListPasswordsByOrg", true},
    {"ListTOTPsByOrg", true},
    {"ListResourceTreesByOrg", true},
    {"ListResourceTreeNodesByOrg", true},
    {"ListSharedEntryPointsByOrg", true},
    {"CreateResourceTreeFolder", false},
    {"MoveResourceTreeNode", false},
    {"RenameResourceTreeNode", false},
    {"DeleteResourceTreeNode", false},
    {"SetResourceTreeNodeStarred", true},
    {"ListStarredResourceTreeNodeIdsByOrg", true},
    {"ListStarredResourceTreeNodesByOrg", true},
    {"GetSAML2Resources", true},
    {"GetManagedSigningResources", true},
    {"GetIssuanceResource", true},
    {"GetExecPolicies", false},
    {"GetClusterManagerPreset", true},
    {"GetProposalResource", true},
    {"GenerateCreateSAML2IdentityProviderProposal", false},
    {"GenerateCreateSAML2ServiceProviderProposal", false},
    {"GenerateDeleteSAML2IdentityProviderProposal", false},
    {"GenerateDeleteSAML2ServiceProviderProposal", false},
    {"GenerateSignManagedKeyProposal", true},
};

// Walks the service and the table in step. Inserting a method in the middle of the schema shifts
// all later pairs, so a single misplaced entry can produce a long run of failures.
TEST(ConvenienceStoreSchema, ServiceProceduresInOrder) {
  const pb::ServiceDescriptor* service =
      ::qo::proto::Pool()->FindServiceByName(Full("ConvenienceStoreService"));
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), kDir + "conveniencestore_service.proto");
  // This has to end the test on a mismatch. The loop runs to the method count but also indexes the
  // table of 41 entries, so one extra method would read past its end.
  ASSERT_EQ(service->method_count(), 41);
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
    EXPECT_FALSE(method->options().deprecated());
    // Asks for presence first, because an unset level reads as a default value and would look the
    // same as that value written out.
    EXPECT_EQ(method->options().has_idempotency_level(), want.idempotent);
    if (want.idempotent) {
      ++idempotent;
      EXPECT_EQ(method->options().idempotency_level(),
                pb::MethodOptions::IDEMPOTENT);
    }
    // Works on a copy so that the level can be cleared. Whatever still takes up space afterwards
    // is an option that the package does not expect.
    pb::MethodOptions rest = method->options();
    rest.clear_idempotency_level();
    EXPECT_EQ(rest.ByteSizeLong(), 0u);

    // Requests 1 to 36 carry the signed wrapper and a nested Base; the five
    // generation requests carry only their Base, as field 1.
    const pb::Descriptor* request = method->input_type();
    // Looked up within the request because each request has its own Base. The null check must stop
    // the test, as the expected shape below is built from the descriptor.
    const pb::Descriptor* base = request->FindNestedTypeByName("Base");
    ASSERT_NE(base, nullptr);
    // The index starts at 0, so 0 to 35 are the 36 signed requests, ending with
    // GetProposalResource, and 36 to 40 are the five generation requests. In the first group base
    // is field 2, behind the signed wrapper; in the second it is field 1 and the sole field.
    const std::string want_shape =
        i < 36 ? "quellora.requestsigning.v1.SignedRequest signed=1; " +
                     base->full_name() + " base=2"
               : base->full_name() + " base=1";
    EXPECT_EQ(Shape(request->full_name()), want_shape);
  }
  // 41 procedures less the nine marked false. The total catches a flag changed in both the schema
  // and the table without this number being reconsidered.
  EXPECT_EQ(idempotent, 32);
}

// Spells out names and numbers, because the numbers appear in binary data and the names in JSON;
// changing either breaks data already written in that form.
TEST(ConvenienceStoreSchema, EnumsInNumberOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"TreeScopeFilter",
       "TREE_SCOPE_FILTER_UNSPECIFIED=0 TREE_SCOPE_FILTER_TEAM_SET=1 "
       "TREE_SCOPE_FILTER_ORG=2"},
      {"CustodyClass",
       "CUSTODY_CLASS_UNSPECIFIED=0 CUSTODY_CLASS_THRESHOLD=1 "
       "CUSTODY_CLASS_ONLINE=2 CUSTODY_CLASS_BLIND=3"},
      {"WalletActivityKind",
       "WALLET_ACTIVITY_KIND_UNSPECIFIED=0 WALLET_ACTIVITY_KIND_TRANSACTION=1 "
       "WALLET_ACTIVITY_KIND_MESSAGE=2 WALLET_ACTIVITY_KIND_RAW_HASH=3"},
      {"WalletActivityStatus",
       "WALLET_ACTIVITY_STATUS_UNSPECIFIED=0 "
       "WALLET_ACTIVITY_STATUS_AWAITING_APPROVAL=1 "
       "WALLET_ACTIVITY_STATUS_EXECUTING=2 "
       "WALLET_ACTIVITY_STATUS_BROADCAST=3 WALLET_ACTIVITY_STATUS_SIGNED=4 "
       "WALLET_ACTIVITY_STATUS_FAILED=5 WALLET_ACTIVITY_STATUS_DENIED=6 "
       "WALLET_ACTIVITY_STATUS_EXPIRED=7"},
      {"WalletActivityFailureReason",
       "WALLET_ACTIVITY_FAILURE_REASON_UNSPECIFIED=0 "
       "WALLET_ACTIVITY_FAILURE_REASON_BROADCAST_REJECTED=1 "
       "WALLET_ACTIVITY_FAILURE_REASON_TRANSACTION_UNUSABLE=2 "
       "WALLET_ACTIVITY_FAILURE_REASON_MALFORMED_RESULT=3 "
       "WALLET_ACTIVITY_FAILURE_REASON_TRANSACTION_EXPIRED=4"},
  };
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(EnumShape(Full(name)), shape) << name;
    // The shape comparison does not stop the test, so the pointer is checked separately before its
    // values are read.
    const pb::EnumDescriptor* enumeration = FindEnum(Full(name));
    ASSERT_NE(enumeration, nullptr);
    // Looked up by name and by number alike.
    for (int v = 0; v < enumeration->value_count(); ++v) {
      const pb::EnumValueDescriptor* value = enumeration->value(v);
      // Comparing pointers shows that the number leads back to this very value. Had two names
      // shared a number, the lookup could return just one of them and the other would fail.
      EXPECT_EQ(enumeration->FindValueByNumber(value->number()), value);
      // Enum values are scoped beside their enum and not inside it. The full name is therefore
      // "quellora.conveniencestore.v1.CUSTODY_CLASS_ONLINE", without the enum's name, and value
      // names must be unique across the package.
      EXPECT_EQ(::qo::proto::Pool()->FindEnumValueByName(
                    std::string(kPackage) + "." + value->name()),
                value);
    }
  }
  // This package's custody class is its own type beside the vault model's.
  EXPECT_EQ(FindMessage(Full("ResourceTreeSummary"))
                ->FindFieldByName("custody_class")
                ->enum_type()
                ->full_name(),
            Full("CustodyClass"));
}

// Shapes where numbering, oneofs, reservations or types are irregular.
TEST(ConvenienceStoreSchema, IrregularShapes) {
  // The short names ts and p keep the long type names out of the table; p ends in a dot so that a
  // message name can follow directly.
  const std::string ts = "google.protobuf.Timestamp";
  const std::string p = std::string(kPackage) + ".";
  // An expected line lists the fields as "type name=number", with the oneof's name after a member
  // and reserved numbers at the end. A message without fields is an empty string. The text is
  // compared whole, so a changed type, label, number, oneof or reservation shows up as a
  // difference.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ResourceTreeNodeExtras",
       p + "WalletExtras wallet=1 oneof facts; " + p +
           "SigningKeyExtras signing_key=2 oneof facts; " + p +
           "FederatedIdentityExtras federated=3 oneof facts"},
      {"ResourceTreeNode",
       "string node_id=1; string label=2; bool is_dir=3; " + p +
           "ResourceTreeNodeFacts secret=4; " + p +
           "ResourceTreeNodeAccess access=5; string node_qor=6; "
           "bool is_lost_found=7; quellora.vaulttypes.v1.ResourceCategory "
           "category=8"},
      {"SharedEntryPoint",
       "bytes tree_id=1; string node_id=2; string label=3; bool is_dir=4; " +
           p +
           "ResourceTreeNodeAccess access=5; repeated string label_path=6; "
           "string vault_label=7; string node_qor=8; " +
           p + "ResourceTreeNodeFacts secret=9; bool is_lost_found=10"},
      {"ListResourceTreeNodesByOrgRequest.Base",
       "string org_qor=1; bytes tree_id=2; string parent_node_id=3 oneof "
       "locator; " +
           p +
           "LabelPath label_path=4 oneof locator; string parent_node_qor=5"},
      {"CreateResourceTreeFolderRequest.Base",
       "string org_qor=1; bytes tree_id=2; string label=3; string "
       "parent_node_id=4 oneof locator; " +
           p + "LabelPath label_path=5 oneof locator; repeated " + p +
           "CreateResourceTreeFolderRequest.InitialGrant initial_grants=6"},
      {"MoveResourceTreeNodeRequest.Base",
       "string org_qor=1; bytes tree_id=2; string node_id=3; string "
       "new_parent_node_id=4 oneof locator; " +
           p + "LabelPath label_path=5 oneof locator"},
      {"DeleteResourceTreeNodeRequest.Base",
       "string org_qor=1; bytes tree_id=2; string node_id=3 oneof locator; " +
           p + "LabelPath label_path=4 oneof locator"},
      {"TeamVersionRecord",
       "bytes id=1; " + ts +
           " created_at=2; bytes team_id=3; bytes team_version_id=4; string "
           "team_qor=5; " +
           p +
           "Tombstone tombstone=10 oneof record; "
           "quellora.teamresource.v1.TeamInfo team_info=11 oneof record"},
      {"TeamVersionResourceRecord",
       "bytes id=1; " + ts +
           " created_at=2; bytes team_id=3; bytes team_version_id=4; " + p +
           "Tombstone tombstone=10 oneof resource; "
           "quellora.delegationgraph.v1.DelegationEdge membership=11 oneof "
           "resource; quellora.revocationservice.v1.Revocation revocation=12 "
           "oneof resource; quellora.bottle.v1.Bottle "
           "membership_acceptance=13 oneof resource"},
      {"EnclaveResourceRecord",
       "bytes id=1; " + ts + " created_at=2; " + p +
           "Tombstone tombstone=10 oneof resource; " + p +
           "EnclaveMembership membership=11 oneof resource"},
      {"CryptoWalletResourceRecord",
       ts + " created_at=2; " + p +
           "CryptoWalletResourceRecord.Content content=3; string "
           "resource_qor=4"},
      {"SAML2ResourceRecord.Content",
       p + "Tombstone tombstone=1 oneof union; " + p +
           "SAML2ResourceRecord.UpdateableRecord updateable_record=2 oneof "
           "union"},
      {"SAML2ResourceRecord.UpdateableContent",
       "quellora.saml2.v2.AuthenticatedSAML2ServiceProvider "
       "signed_service_provider=1 oneof union; "
       "quellora.saml2.v2.AuthenticatedIdPStateAndKey signed_idp=2 oneof "
       "union"},
      {"ManagedSigningResourceRecord.UpdateableContent",
       "quellora.enclaveservices.managedsigning.v1."
       "ManagedSigningKeysAuthenticated authenticated_signing_keys=1 oneof "
       "union"},
      {"CryptoWalletResourceRecord.UpdateableContent",
       "quellora.cryptowallet.v1.AuthenticatedWallet wallet=1 oneof union"},
      {"IssuanceResourceItem",
       "string resource_qor=1; quellora.issuance.v1.Attested attested=2; "
       "string kind=3; string name=4; string description=5; bytes "
       "proposal_id=6; " +
           ts +
           " created_at=7; repeated bytes team_ids=8; "
           "quellora.teamresource.v1.NotificationPolicy "
           "notification_policy=9; quellora.teamresource.v1."
           "AccountSensitivity sensitivity=10; optional uint32 "
           "batch_step=11"},
      {"ListSAML2ResourcesRequest.Base",
       "bytes enclave_id=1; bytes team_id=2 oneof team; string team_qor=3 "
       "oneof team"},
      {"ListManagedSigningResourcesRequest.Base",
       "bytes enclave_id=1; bytes team_id=2 oneof team; string team_qor=3 "
       "oneof team"},
      {"ListCryptoWalletsRequest.Base", "bytes enclave_id=1; string team_qor=2"},
      {"GetIssuanceResourceRequest.Base",
       "bytes enclave_id=1; string team_qor=2; string resource_qor=3"},
      {"GetSAML2ResourcesResponse",
       "repeated " + p +
           "GetSAML2ResourcesResponse.ResourcesEntry resources=1"},
      {"GetSAML2ResourcesResponse.ResourcesEntry",
       "string key=1; " + p + "SAML2ResourceRecord value=2"},
      {"ConnectedAppOrgItem",
       "string vault_qor=1; string resource_id=2; "
       "quellora.teamresource.v1.BaseResourceAttributes "
       "base_resource_attributes=3; quellora.enclaveservices.connectedapp."
       "v1.ConnectedAppParams params=4; " +
           ts + " created_at=5; repeated bytes protecting_team_ids=6"},
      {"TOTPOrgItem",
       "string vault_id=1; string node_id=2; string parent_node_id=3; "
       "quellora.teamresource.v1.BaseResourceAttributes "
       "base_resource_attributes=4; quellora.totp.v1.TOTPParams params=5; "
       "repeated string usages=6; " +
           ts + " created_at=7; repeated bytes protecting_team_ids=8"},
      {"SAML2OrgResource",
       p + "SAML2ResourceRecord record=1; quellora.authz.v1.Tier tier=2"},
      {"ListPasskeysByOrgRequest.Base",
       "string org_qor=1; quellora.page.v1.PageParams page=2"},
      {"ListPasskeysByOrgResponse",
       "repeated " + p + "PasskeyOrgResource items=1; bytes next_cursor=2"},
      {"WalletActivityRecord",
       "string chain=1; string address=2; string operation=3; string "
       "txid=4; " +
           ts + " created_at=5; " + p +
           "WalletActivityFailureReason failure_reason=6; " + p +
           "WalletActivityStatus status=8; string activity_id=9; string "
           "flow_id=10; " +
           ts + " updated_at=11; " + p +
           "WalletActivityKind kind=12; reserved 7"},
      {"ListWalletActivityRequest.Base",
       "string wallet_qor=3; quellora.page.v1.PageParams page=4; repeated "
       "string activity_ids=5; reserved 1 2"},
      {"GenerateCreateSAML2IdentityProviderProposalRequest.Base",
       "string team_qor=1; quellora.saml2.v2.IdPState idp=8; string "
       "justification=200; reserved 2 3 4 5 6 7"},
      {"GenerateCreateSAML2ServiceProviderProposalRequest.Base",
       "string team_qor=1; string idp_resource_qor=2; "
       "quellora.saml2.v2.SAML2ServiceProvider sp=6; string "
       "justification=200; reserved 3 4 5 100-116"},
      {"GenerateSignManagedKeyProposalRequest.Base",
       "string resource_qor=1; bytes data=2; string justification=3"},
      {"GenerateSignManagedKeyProposalResponse",
       "quellora.enclave.v1.InvokeRequest invoke_request=1"},
      {"GetExecPoliciesResponse.Team",
       "bytes team_id=1; quellora.teamresource.v1.BottlePolicies "
       "bottle_policies=2; quellora.teamresource.v1.PreferredExecutor "
       "preferred_executor=3"},
      {"GetClusterManagerPresetResponse",
       "quellora.oidc.v1.OIDCAuthority authority=1; string "
       "subject_prefix=2; string suggested_audience_template=3"},
      {"RenameResourceTreeNodeResponse", ""},
      {"SetResourceTreeNodeStarredResponse", ""},
  };
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(Shape(Full(name)), shape) << name;
  }

  // Outside the noted gaps, every message numbers its fields from 1 without
  // a gap, in declaration order.
  const std::vector<std::string> gapped = {
      Full("TeamVersionRecord"),
      Full("TeamVersionResourceRecord"),
      Full("EnclaveResourceRecord"),
      Full("CryptoWalletResourceRecord"),
      Full("WalletActivityRecord"),
      Full("ListWalletActivityRequest.Base"),
      Full("GenerateCreateSAML2IdentityProviderProposalRequest.Base"),
      Full("GenerateCreateSAML2ServiceProviderProposalRequest.Base")};
  for (const pb::Descriptor* message : AllMessages()) {
    // Starts at the second field and compares it with the one before, so messages with no field or
    // one field pass without a comparison. It applies to the gapped messages too.
    for (int f = 1; f < message->field_count(); ++f) {
      EXPECT_LT(message->field(f - 1)->number(), message->field(f)->number())
          << message->full_name();
    }
    if (std::find(gapped.begin(), gapped.end(), message->full_name()) !=
        gapped.end()) {
      continue;
    }
    for (int f = 0; f < message->field_count(); ++f) {
      // The index starts at 0 and field numbers at 1, hence the offset. Map entries satisfy this
      // as well, with the key at 1 and the value at 2.
      EXPECT_EQ(message->field(f)->number(), f + 1) << message->full_name();
    }
    // Having no gap below the highest number does not exclude a reservation above it, so ranges
    // and names are both checked.
    EXPECT_EQ(message->reserved_range_count(), 0) << message->full_name();
    EXPECT_EQ(message->reserved_name_count(), 0) << message->full_name();
  }
}

// Fixes the bytes of small messages. A tag is the field number times 8 plus the wire type, where 0
// is a varint and 2 is length-delimited, so 0a is field 1 and 12 is field 2 with a length after
// it.
TEST(ConvenienceStoreSchema, WireExamples) {
  // An explicit-presence zero is written; unset, nothing is.
  cs::IssuanceResourceItem item;
  // Shows the unset state before the zero is stored, so that the two bytes below can come only
  // from the setter.
  EXPECT_EQ(item.SerializeAsString(), "");
  item.set_batch_step(0);
  // 58 is 88, or 11 times 8 plus wire type 0, followed by the value 0. A proto3 number without the
  // optional keyword would be dropped at zero.
  EXPECT_EQ(Hex(item.SerializeAsString()), "58 00");
  cs::IssuanceResourceItem item_back;
  ASSERT_TRUE(item_back.ParseFromString(Unhex("58 00")));
  // The value reads as 0 whether or not it was sent, so only the presence check distinguishes the
  // parsed message from an empty one.
  EXPECT_TRUE(item_back.has_batch_step());
  EXPECT_EQ(item_back.batch_step(), 0u);
  EXPECT_EQ(cs::GetIssuanceResourceResponse().SerializeAsString(), "");

  // justification at 200, 2 and 3; generation requests put base in field 1.
  cs::GenerateCreateSAML2IdentityProviderProposalRequest create_idp;
  create_idp.mutable_base()->set_justification("x");
  // Field 1 holds four bytes. The inner tag needs two of them: 200 times 8 plus 2 is 1602, written
  // as c2 0c in varint form. The last two are the length 1 and the letter x.
  EXPECT_EQ(Hex(create_idp.SerializeAsString()), "0a 04 c2 0c 01 78");
  cs::GenerateCreateSAML2ServiceProviderProposalRequest create_sp;
  create_sp.mutable_base()->set_justification("x");
  EXPECT_EQ(Hex(create_sp.SerializeAsString()), "0a 04 c2 0c 01 78");
  cs::GenerateDeleteSAML2IdentityProviderProposalRequest delete_idp;
  delete_idp.mutable_base()->set_justification("x");
  // The inner tag 12 is field 2, so this Base is one byte shorter than the two above although it
  // carries the same text.
  EXPECT_EQ(Hex(delete_idp.SerializeAsString()), "0a 03 12 01 78");
  cs::GenerateSignManagedKeyProposalRequest sign;
  sign.mutable_base()->set_justification("x");
  // Here the justification is field 3, tag 1a. The same field name has three different numbers
  // among these requests, so encoded bases cannot be exchanged between them.
  EXPECT_EQ(Hex(sign.SerializeAsString()), "0a 03 1a 01 78");
  cs::GetProposalResourceRequest getter;
  // Calling the mutable accessor is enough to make the submessage present, and a present but empty
  // one is written as a tag and a zero length. The base is field 2 because the signed wrapper has
  // field 1.
  getter.mutable_base();
  EXPECT_EQ(Hex(getter.SerializeAsString()), "12 00");

  // Empty oneof members are set and written.
  cs::TreeScope scope;
  EXPECT_EQ(scope.SerializeAsString(), "");
  // Selects the member without giving it any content. The choice itself is the information, and
  // the two bytes below are what carry it.
  scope.mutable_team_set();
  EXPECT_EQ(Hex(scope.SerializeAsString()), "0a 00");
  cs::TreeScope scope_back;
  ASSERT_TRUE(scope_back.ParseFromString(Unhex("0a 00")));
  EXPECT_EQ(scope_back.scope_case(), cs::TreeScope::kTeamSet);

  cs::TeamVersionRecord version;
  version.mutable_tombstone();
  // 52 is 82, or 10 times 8 plus 2: the tombstone is field 10. The tombstone message has nothing
  // in it, so its presence in the record is the whole signal.
  EXPECT_EQ(Hex(version.SerializeAsString()), "52 00");
  EXPECT_EQ(cs::Tombstone().SerializeAsString(), "");
  cs::EnclaveResourceRecord enclave_record;
  // The same two bytes select the tombstone in another record type, since both records place it at
  // number 10.
  ASSERT_TRUE(enclave_record.ParseFromString(Unhex("52 00")));
  EXPECT_EQ(enclave_record.resource_case(),
            cs::EnclaveResourceRecord::kTombstone);
  cs::ManagedSigningResourceRecord::UpdateableContent keys;
  keys.mutable_authenticated_signing_keys();
  EXPECT_EQ(Hex(keys.SerializeAsString()), "0a 00");
  cs::CryptoWalletResourceRecord::UpdateableContent wallet;
  ASSERT_TRUE(wallet.ParseFromString(Unhex("0a 00")));
  EXPECT_TRUE(wallet.has_wallet());

  // The locators' numbers differ per Base; an empty member is still written.
  cs::ListResourceTreeNodesByOrgRequest::Base list_base;
  // A string in a oneof tracks presence, so even the empty string selects the member and is
  // written. Outside a oneof, an empty proto3 string would leave no bytes.
  list_base.set_parent_node_id("");
  EXPECT_EQ(Hex(list_base.SerializeAsString()), "1a 00");
  // Choosing the other member clears the first, so the output is field 4 alone and not field 3
  // followed by field 4.
  list_base.mutable_label_path();
  EXPECT_EQ(Hex(list_base.SerializeAsString()), "22 00");
  cs::CreateResourceTreeFolderRequest::Base create_base;
  // In this Base the node id is field 4 and the path is field 5. Tag 22, which was the label path
  // in the listing above, is now the parent's id, so the bytes mean different things depending on
  // the request.
  create_base.set_parent_node_id("");
  EXPECT_EQ(Hex(create_base.SerializeAsString()), "22 00");
  create_base.mutable_label_path();
  EXPECT_EQ(Hex(create_base.SerializeAsString()), "2a 00");
  cs::MoveResourceTreeNodeRequest::Base move_base;
  // The locator uses 4 for the id here as well, as in the folder request.
  move_base.set_new_parent_node_id("");
  EXPECT_EQ(Hex(move_base.SerializeAsString()), "22 00");
  cs::DeleteResourceTreeNodeRequest::Base delete_base;
  // Back to 3 for the id and 4 for the path, as in the listing request.
  delete_base.set_node_id("");
  EXPECT_EQ(Hex(delete_base.SerializeAsString()), "1a 00");
  delete_base.mutable_label_path()->add_segments("a");
  // Field 4 holds three bytes: segment field 1, length 1 and the letter a. The id set just before
  // has gone, because both belong to the same oneof.
  EXPECT_EQ(Hex(delete_base.SerializeAsString()), "22 03 0a 01 61");

  // starred false is not written; empty responses are zero bytes.
  cs::SetResourceTreeNodeStarredRequest::Base star;
  star.set_org_qor("o");
  // A plain proto3 bool has no presence, so setting it to false is the same as not setting it. A
  // reader cannot tell an explicit false from an omitted one.
  star.set_starred(false);
  EXPECT_EQ(Hex(star.SerializeAsString()), "0a 01 6f");
  star.set_starred(true);
  // 20 is 32, or 4 times 8 with wire type 0, followed by 01 for true.
  EXPECT_EQ(Hex(star.SerializeAsString()), "0a 01 6f 20 01");
  EXPECT_EQ(cs::RenameResourceTreeNodeResponse().SerializeAsString(), "");
  EXPECT_EQ(cs::SetResourceTreeNodeStarredResponse().SerializeAsString(), "");

  // Paged responses: elements in field 1, the cursor in field 2.
  cs::ListConnectedAppsByOrgResponse apps;
  // An empty element of a repeated field is still written, as 0a 00; dropping it would change the
  // number of items that a reader sees.
  apps.add_items();
  apps.set_next_cursor("c");
  EXPECT_EQ(Hex(apps.SerializeAsString()), "0a 00 12 01 63");

  // Wallet activity status numbers.
  cs::WalletActivityRecord activity;
  activity.set_status(cs::WALLET_ACTIVITY_STATUS_BROADCAST);
  // 40 is 64, or 8 times 8: status is field 8, and number 7 before it is reserved. The second byte
  // is the enum number, 3 for broadcast and then 4 for signed.
  EXPECT_EQ(Hex(activity.SerializeAsString()), "40 03");
  activity.set_status(cs::WALLET_ACTIVITY_STATUS_SIGNED);
  EXPECT_EQ(Hex(activity.SerializeAsString()), "40 04");

  // Repeated bytes keep order and duplicates.
  cs::TeamSetScope team_set;
  // Neither sorted nor repeated only once, so both sorting and removal of duplicates would change
  // the bytes below.
  team_set.add_team_ids("b");
  team_set.add_team_ids("a");
  team_set.add_team_ids("b");
  EXPECT_EQ(Hex(team_set.SerializeAsString()), "0a 01 62 0a 01 61 0a 01 62");
}

// When several members of a oneof arrive in one message, the parser keeps the one read last.
// Setters behave in the same way, each clearing the member chosen before.
TEST(ConvenienceStoreSchema, OneofsHoldTheLastMemberRead) {
  cs::TreeScope scope;
  ASSERT_TRUE(scope.ParseFromString(Unhex("0a 00 12 00")));
  EXPECT_EQ(scope.scope_case(), cs::TreeScope::kOrg);

  cs::ResourceTreeNodeExtras extras;
  // Field 3 comes first and field 1 second, so the wallet wins. Position in the bytes decides, not
  // the field number.
  ASSERT_TRUE(extras.ParseFromString(Unhex("1a 00 0a 00")));
  EXPECT_EQ(extras.facts_case(), cs::ResourceTreeNodeExtras::kWallet);
  extras.mutable_signing_key();
  EXPECT_FALSE(extras.has_wallet());

  // parent_node_qor lies outside the locator and survives either member.
  cs::ListResourceTreeNodesByOrgRequest::Base base;
  // Read in order: field 5 is "q", field 3 is "a", and field 4 is an empty path. The path replaces
  // the id, while the field outside the oneof stays.
  ASSERT_TRUE(base.ParseFromString(Unhex("2a 01 71 1a 01 61 22 00")));
  EXPECT_EQ(base.locator_case(),
            cs::ListResourceTreeNodesByOrgRequest::Base::kLabelPath);
  EXPECT_EQ(base.parent_node_qor(), "q");
  // Switches the locator back by a setter, to show that this clears the path and again leaves the
  // neighbouring field alone.
  base.set_parent_node_id("p");
  EXPECT_EQ(base.parent_node_qor(), "q");
  EXPECT_FALSE(base.has_label_path());

  cs::TeamVersionResourceRecord record;
  // Three members in a row: 52 is field 10, 5a is 11 and 6a is 13. Only the last remains.
  ASSERT_TRUE(record.ParseFromString(Unhex("52 00 5a 00 6a 00")));
  EXPECT_EQ(record.resource_case(),
            cs::TeamVersionResourceRecord::kMembershipAcceptance);

  cs::SAML2ResourceRecord::UpdateableContent saml;
  // Field 2 comes before field 1, so the service provider replaces the identity provider although
  // its number is lower.
  ASSERT_TRUE(saml.ParseFromString(Unhex("12 00 0a 00")));
  EXPECT_EQ(saml.union_case(),
            cs::SAML2ResourceRecord::UpdateableContent::kSignedServiceProvider);

  cs::ListSAML2ResourcesRequest::Base team;
  team.set_team_id("i");
  team.set_team_qor("q");
  EXPECT_EQ(team.team_case(), cs::ListSAML2ResourcesRequest::Base::kTeamQor);
  // Only tag 1a, field 3, is written; the id set first leaves nothing behind in the output.
  EXPECT_EQ(Hex(team.SerializeAsString()), "1a 01 71");

  // Member 11 decodes by each record's own declaration.
  cs::EnclaveResourceRecord enclave;
  // 5a is field 11 with three bytes, which hold field 1 with the letter t. Here number 11 is an
  // EnclaveMembership, whereas it is a DelegationEdge in TeamVersionResourceRecord and a TeamInfo
  // in TeamVersionRecord, so the record type must be known before parsing.
  ASSERT_TRUE(enclave.ParseFromString(Unhex("5a 03 0a 01 74")));
  EXPECT_EQ(enclave.membership().team_id(), "t");
}

// Data from a schema with more fields or enum values must pass through these classes without loss.
// The first half covers unknown field numbers, the second unknown enum numbers.
TEST(ConvenienceStoreSchema, UndeclaredNumbersAndOpenEnumsSurvive) {
  struct Case {
    // Points to a default instance and does not own it. It only supplies the type; a fresh message
    // is made from it for parsing.
    const pb::Message* prototype;
    // Hex that holds nothing but numbers unknown to that type. A single declared field would break
    // the check that no known field is set.
    std::string wire;
  };
  // The tags can be worked out as field times 8 plus wire type: 32 is field 6, and 38 is field 7
  // as a varint. The two-byte tags a2 06 and a2 07 are fields 100 and 116, the two ends of the
  // reserved range.
  const std::vector<Case> cases = {
      // Number 1 of the wallet record, where its sisters hold an id.
      {&cs::CryptoWalletResourceRecord::default_instance(), "0a 01 aa"},
      // Gaps in the record numbering; no oneof member is selected.
      {&cs::TeamVersionRecord::default_instance(), "32 00"},
      {&cs::EnclaveResourceRecord::default_instance(), "1a 01 61"},
      // Reserved numbers.
      {&cs::WalletActivityRecord::default_instance(), "38 05"},
      {&cs::ListWalletActivityRequest::Base::default_instance(),
       "08 01 12 01 61"},
      {&cs::GenerateCreateSAML2IdentityProviderProposalRequest::Base::
           default_instance(),
       "12 01 61 3a 00"},
      {&cs::GenerateCreateSAML2ServiceProviderProposalRequest::Base::
           default_instance(),
       "1a 00 a2 06 01 61 a2 07 00"},
      // A generation request's field 2 is not a base.
      {&cs::GenerateSignManagedKeyProposalRequest::default_instance(),
       "12 00"},
      // The unpaged listings have no cursor.
      {&cs::ListSAML2ResourcesByOrgResponse::default_instance(), "12 01 63"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.prototype->GetTypeName());
    // New returns an object that the caller owns, so it goes straight into a unique_ptr and is
    // freed even when an assertion leaves the test early.
    std::unique_ptr<pb::Message> message(item.prototype->New());
    ASSERT_TRUE(message->ParseFromString(Unhex(item.wire)));
    const pb::Reflection* reflection = message->GetReflection();
    std::vector<const pb::FieldDescriptor*> known;
    // Lists the declared fields that are set. An empty list shows that the bytes did not land in a
    // field of another meaning, and the next check shows that they were kept and not dropped.
    reflection->ListFields(*message, &known);
    EXPECT_TRUE(known.empty());
    EXPECT_FALSE(reflection->GetUnknownFields(*message).empty());
    // With no known field present, the kept bytes are the whole output and come back in the order
    // they were read.
    EXPECT_EQ(Hex(message->SerializeAsString()), item.wire);
  }

  // Enum numbers outside the lists read back as themselves.
  cs::SAML2OrgResource tiered;
  // Tag 10 is field 2, the tier, as a varint. Proto3 enums are open, so the 7 is stored in the
  // field itself and is not moved to the unknown fields.
  ASSERT_TRUE(tiered.ParseFromString(Unhex("10 07")));
  EXPECT_EQ(static_cast<int>(tiered.tier()), 7);
  EXPECT_EQ(Hex(tiered.SerializeAsString()), "10 07");
  // Zero is the default of a field without presence, so the tier is no longer written and the
  // message becomes empty again.
  tiered.set_tier(quellora::authz::v1::TIER_UNSPECIFIED);
  EXPECT_EQ(tiered.SerializeAsString(), "");

  cs::WalletActivityRecord activity;
  // Fields 6, 8 and 12 with 8, 9 and 5. The highest declared numbers are 4 for the reason, 7 for
  // the status and 3 for the kind, so all three lie outside their lists.
  ASSERT_TRUE(activity.ParseFromString(Unhex("30 08 40 09 60 05")));
  EXPECT_EQ(static_cast<int>(activity.failure_reason()), 8);
  EXPECT_EQ(static_cast<int>(activity.status()), 9);
  EXPECT_EQ(static_cast<int>(activity.kind()), 5);
  EXPECT_EQ(Hex(activity.SerializeAsString()), "30 08 40 09 60 05");

  cs::GetExecPoliciesResponse::Team team;
  ASSERT_TRUE(team.ParseFromString(Unhex("18 05")));
  EXPECT_EQ(static_cast<int>(team.preferred_executor()), 5);

  cs::ResourceTreeSummary summary;
  // Field 3 is the custody class with 9. Field 4 is a two-byte access message whose field 1 holds
  // tier 6, which shows that an unlisted number also survives inside a submessage.
  ASSERT_TRUE(summary.ParseFromString(Unhex("18 09 22 02 08 06")));
  EXPECT_EQ(static_cast<int>(summary.custody_class()), 9);
  EXPECT_EQ(static_cast<int>(summary.access().effective_tier()), 6);
  EXPECT_EQ(Hex(summary.SerializeAsString()), "18 09 22 02 08 06");
}

TEST(ConvenienceStoreSchema, MapsKeepTheLaterEntry) {
  // Two entries with key "k": the record of the second holds.
  cs::GetSAML2ResourcesResponse response;
  // A map travels as repeated entries. Each of these has eight bytes: the key in field 1 and a
  // three-byte record in field 2, whose field 4 is the resource_qor. The two differ only in the
  // last byte, a and then b.
  ASSERT_TRUE(response.ParseFromString(
      Unhex("0a 08 0a 01 6b 12 03 22 01 61 0a 08 0a 01 6b 12 03 22 01 62")));
  // Must hold before the lookup below, because at() does not tolerate a missing key.
  ASSERT_EQ(response.resources_size(), 1);
  EXPECT_EQ(response.resources().at("k").resource_qor(), "b");
  // The earlier entry is gone from the output as well. With a single key left, the bytes do not
  // depend on the order in which a map is written.
  EXPECT_EQ(Hex(response.SerializeAsString()), "0a 08 0a 01 6b 12 03 22 01 62");
}

TEST(ConvenienceStoreSchema, PresenceAndJsonNames) {
  cs::ResourceTreeNode node;
  EXPECT_FALSE(node.has_secret());
  // Reading through an unset submessage returns its default instance and creates nothing, so the
  // presence check above would give the same answer afterwards.
  EXPECT_FALSE(node.secret().has_extras());
  node.mutable_secret();
  EXPECT_TRUE(node.has_secret());
  // Tag 22 is field 4. Presence alone costs these two bytes, and it distinguishes an empty secret
  // from none.
  EXPECT_EQ(Hex(node.SerializeAsString()), "22 00");

  cs::ListPasswordsByOrgRequest::Base base;
  ASSERT_TRUE(base.ParseFromString(Unhex("0a 01 6f")));
  EXPECT_FALSE(base.has_page());
  // Parsing clears the object first, so reusing it is fine and the page can come only from the
  // added 12 00. A reader can thus tell an empty page from a missing one.
  ASSERT_TRUE(base.ParseFromString(Unhex("0a 01 6f 12 00")));
  EXPECT_TRUE(base.has_page());

  cs::ListTeamVersionsRequest request;
  EXPECT_FALSE(request.has_base());
  request.mutable_base();
  // The base is field 2, and the signed wrapper at field 1 stays absent because it was never
  // touched.
  EXPECT_EQ(Hex(request.SerializeAsString()), "12 00");

  // The responses' field 1 differs in its JSON key only.
  cs::ListSAML2ResourcesByOrgResponse saml;
  // Sets the tier only. The record inside the same element is unset and therefore missing from the
  // JSON, and the enum is written by name.
  saml.add_resources()->set_tier(quellora::authz::v1::TIER_USE);
  EXPECT_EQ(Json(saml), R"({"resources":[{"tier":"TIER_USE"}]})");
  cs::GenerateCreateSAML2ServiceProviderProposalRequest sp;
  sp.mutable_base()->set_idp_resource_qor("r");
  EXPECT_EQ(Json(sp), R"({"base":{"idpResourceQor":"r"}})");
  cs::IssuanceResourceItem item;
  // Being optional, the field appears in JSON even at zero, matching the two bytes it takes in
  // WireExamples.
  item.set_batch_step(0);
  EXPECT_EQ(Json(item), R"({"batchStep":0})");
}

// Reflection round trip of every message: each field filled, one oneof
// member per pass; compared after binary, JSON and Any by type URL.
class Filler {
 public:
  // The pass picks one member in each oneof. Callers make a new Filler per pass and run as many
  // passes as Passes returns.
  explicit Filler(int pass) : pass_(pass) {}

  // Sets every field of the message except the oneof members not chosen in this pass. The same
  // pass also applies to submessages, where the choice may repeat; that loses nothing, since each
  // message type of the package also gets its own passes at the top level.
  void Fill(pb::Message* message, int depth) {
    const pb::Descriptor* descriptor = message->GetDescriptor();
    const pb::Reflection* reflection = message->GetReflection();
    for (int f = 0; f < descriptor->field_count(); ++f) {
      const pb::FieldDescriptor* field = descriptor->field(f);
      // Null for the hidden oneof that protobuf creates around a proto3 optional field, so
      // batch_step is filled like an ordinary field.
      const pb::OneofDescriptor* oneof = field->real_containing_oneof();
      if (oneof != nullptr &&
          oneof->field(pass_ % oneof->field_count()) != field) {
        continue;
      }
      // Tested before the repeated case because a map field also counts as repeated and would
      // otherwise be filled through AddValue. The branch expects string keys and message values.
      if (field->is_map()) {
        // Two entries with different keys, key0 and key1. Equal keys would collapse into one entry
        // after parsing, and the copies would no longer match.
        for (int i = 0; i < 2; ++i) {
          pb::Message* entry = reflection->AddMessage(message, field);
          const pb::Descriptor* entry_type = field->message_type();
          entry->GetReflection()->SetString(entry, entry_type->map_key(),
                                            "key" + std::to_string(i));
          FillMessage(entry->GetReflection()->MutableMessage(
                          entry, entry_type->map_value()),
                      depth + 1);
        }
      } else if (field->is_repeated()) {
        // Two elements, so that loss of an element or a change of order can be noticed.
        for (int i = 0; i < 2; ++i) AddValue(message, field, i, depth);
      } else {
        SetValue(message, field, depth);
      }
    }
  }

 private:
  // Decides how far a submessage is filled. The caller has already created it, so returning early
  // leaves it present and empty, not absent.
  void FillMessage(pb::Message* message, int depth) {
    const std::string& name = message->GetDescriptor()->full_name();
    if (name == "google.protobuf.Timestamp") {
      // Timestamps come from outside the package, so they need their own branch to get a value.
      // The seconds vary with depth, so a time inside a submessage differs from one in its parent;
      // nanos stay zero.
      message->GetReflection()->SetInt64(
          message, message->GetDescriptor()->FindFieldByName("seconds"),
          1700000000 + depth);
      return;
    }
    // Types of other packages are only carried: present and empty.
    if (message->GetDescriptor()->file()->package() != kPackage) return;
    // Depths 0 to 3 are filled and a message at depth 4 stays empty. The limit ends the recursion
    // even for a type that contains itself.
    if (depth < 4) Fill(message, depth);
  }

  // Sets a singular field to something other than its default. That matters because a proto3 field
  // without presence does not count as set when it is zero, and the field count in the round trip
  // test would come out short.
  void SetValue(pb::Message* message, const pb::FieldDescriptor* field,
                int depth) {
    const pb::Reflection* r = message->GetReflection();
    // Field numbers start at 1, so the value is not zero, and it differs between the numeric
    // fields of one message. A value that ended up in the wrong field would be noticed.
    const int n = field->number();
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(message, field, n);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->SetInt64(message, field, n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->SetUInt32(message, field, n);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->SetUInt64(message, field, n);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        // Halves are exact in binary floating point, so the value can be compared for equality
        // after it has been written as JSON text and read back.
        r->SetDouble(message, field, n + 0.5);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r->SetFloat(message, field, n + 0.5f);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        r->SetBool(message, field, true);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->SetEnumValue(message, field, LastValue(field));
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->SetString(message, field, Text(field, 0));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        // MutableMessage creates the submessage, so the field counts as set even if FillMessage
        // then puts nothing in it.
        FillMessage(r->MutableMessage(message, field), depth + 1);
        break;
    }
  }

  // Appends element i of a repeated field. Elements are kept even at their default, so false and
  // 0.5 are usable here; what matters is that the two elements differ where the type allows it.
  void AddValue(pb::Message* message, const pb::FieldDescriptor* field, int i,
                int depth) {
    const pb::Reflection* r = message->GetReflection();
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32:
        r->AddInt32(message, field, i + 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        r->AddInt64(message, field, i + 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        r->AddUInt32(message, field, i + 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        r->AddUInt64(message, field, i + 1);
        break;
      case pb::FieldDescriptor::CPPTYPE_DOUBLE:
        r->AddDouble(message, field, i + 0.5);
        break;
      case pb::FieldDescriptor::CPPTYPE_FLOAT:
        r->AddFloat(message, field, i + 0.5f);
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        // True first and then false, so that swapped elements do not compare equal.
        r->AddBool(message, field, i == 0);
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM:
        r->AddEnumValue(message, field, LastValue(field));
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        r->AddString(message, field, Text(field, i));
        break;
      case pb::FieldDescriptor::CPPTYPE_MESSAGE:
        FillMessage(r->AddMessage(message, field), depth + 1);
        break;
    }
  }

  // The last declared value, for example 3 for CustodyClass. It avoids the zero that a proto3 enum
  // must begin with, as long as the enum has more than one value.
  static int LastValue(const pb::FieldDescriptor* field) {
    const pb::EnumDescriptor* type = field->enum_type();
    return type->value(type->value_count() - 1)->number();
  }

  // Builds the text from the field name and an index, so "label" gives "label-0". It is never
  // empty, and it differs between fields and between repeated elements.
  static std::string Text(const pb::FieldDescriptor* field, int i) {
    std::string text = field->name() + "-" + std::to_string(i);
    if (field->type() == pb::FieldDescriptor::TYPE_BYTES) {
      // A zero byte and an invalid UTF-8 byte test that bytes fields are carried as raw data. The
      // length 2 is needed because the zero would otherwise end the literal. String fields do not
      // get this suffix, since proto3 strings must be valid UTF-8.
      text += std::string("\x00\xff", 2);
    }
    return text;
  }

  // Must not be negative, as its remainder is used directly as an index into a oneof's members.
  int pass_;
};

// The largest oneof sets the number, so each member is chosen at least once:
// TeamVersionResourceRecord has four members and needs four passes. A message without a oneof
// still gets one. In a smaller oneof beside a larger one, the members repeat.
int Passes(const pb::Descriptor* message) {
  int passes = 1;
  // Real oneofs are stored ahead of the hidden ones for proto3 optional fields, so these indexes
  // reach exactly the real ones.
  for (int o = 0; o < message->real_oneof_decl_count(); ++o) {
    passes = std::max(passes, message->oneof_decl(o)->field_count());
  }
  return passes;
}

// Every field but the members of each oneof not chosen in a pass.
int FieldsSetPerPass(const pb::Descriptor* message) {
  int count = message->field_count();
  for (int o = 0; o < message->real_oneof_decl_count(); ++o) {
    // One member of the oneof stays counted. TeamVersionResourceRecord has eight fields, four of
    // them in its oneof, so 8 - 3 = 5 are set in each pass.
    count -= message->oneof_decl(o)->field_count() - 1;
  }
  return count;
}

// Most checks here are assertions that leave the whole test, so the first broken message may hide
// later ones; the trace names the message and the pass.
TEST(ConvenienceStoreSchema, EveryMessageRoundTrips) {
  // Supplies the compiled classes, and only for descriptors of the generated pool. The test thus
  // also requires that the descriptors walked here come from that pool.
  pb::MessageFactory* factory = pb::MessageFactory::generated_factory();
  int messages = 0;
  for (const pb::Descriptor* descriptor : AllMessages()) {
    if (descriptor->options().map_entry()) continue;  // through their maps
    ++messages;
    const pb::Message* prototype = factory->GetPrototype(descriptor);
    ASSERT_NE(prototype, nullptr) << descriptor->full_name();
    for (int pass = 0; pass < Passes(descriptor); ++pass) {
      SCOPED_TRACE(descriptor->full_name() + " pass " + std::to_string(pass));
      std::unique_ptr<pb::Message> original(prototype->New());
      // Calls Fill directly at depth 0; FillMessage and its limits apply to submessages only.
      Filler(pass).Fill(original.get(), 0);

      // Every field outside a oneof, and one member of each oneof, is set.
      std::vector<const pb::FieldDescriptor*> set;
      // Guards the comparisons that follow: two empty messages would also be equal, so an unfilled
      // field must be noticed here.
      original->GetReflection()->ListFields(*original, &set);
      EXPECT_EQ(static_cast<int>(set.size()), FieldsSetPerPass(descriptor));

      std::string wire;
      ASSERT_TRUE(original->SerializeToString(&wire));
      std::unique_ptr<pb::Message> binary(prototype->New());
      ASSERT_TRUE(binary->ParseFromString(wire));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *binary));
      // An unknown field here would mean that the writer produced a number that the reader does
      // not declare.
      EXPECT_TRUE(binary->GetReflection()->GetUnknownFields(*binary).empty());

      std::string json;
      // JSON is a separate path from binary, with fields and enums written by name and bytes as
      // base64. The messages are compared after parsing, so the layout of the text does not
      // matter.
      ASSERT_TRUE(pb::util::MessageToJsonString(*original, &json).ok());
      std::unique_ptr<pb::Message> from_json(prototype->New());
      ASSERT_TRUE(pb::util::JsonStringToMessage(json, from_json.get()).ok())
          << json;
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *from_json))
          << json;

      pb::Any any;
      // Stores the encoded message with a URL that names its type; the part after the last slash
      // is the full message name.
      ASSERT_TRUE(any.PackFrom(*original));
      EXPECT_EQ(any.type_url(),
                "type.googleapis.com/" + descriptor->full_name());
      pb::Any any_back;
      // The Any itself goes through binary too, so the name used below has been encoded and read
      // back.
      ASSERT_TRUE(any_back.ParseFromString(any.SerializeAsString()));
      // Keeps what follows the last slash. Were there no slash, rfind would give npos, and adding
      // 1 wraps to 0, which keeps the whole string.
      const std::string type_name =
          any_back.type_url().substr(any_back.type_url().rfind('/') + 1);
      const pb::Descriptor* resolved =
          ::qo::proto::Pool()->FindMessageTypeByName(type_name);
      // Compares pointers, as a pool holds one descriptor per type. It must stop the test on
      // failure, because a null result would be passed to the factory next.
      ASSERT_EQ(resolved, descriptor);
      std::unique_ptr<pb::Message> unpacked(
          factory->GetPrototype(resolved)->New());
      // Succeeds only if the type named in the URL is that of the target and the payload parses.
      ASSERT_TRUE(any_back.UnpackTo(unpacked.get()));
      EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*original, *unpacked));

      // The Any in JSON resolves its type through the registry as well.
      std::string any_json;
      // In JSON an Any shows the fields of its payload beside an "@type" key instead of raw bytes,
      // so the writer has to decode the payload and the reader has to encode it again.
      ASSERT_TRUE(pb::util::MessageToJsonString(any, &any_json).ok());
      pb::Any any_from_json;
      ASSERT_TRUE(
          pb::util::JsonStringToMessage(any_json, &any_from_json).ok());
      std::unique_ptr<pb::Message> from_any_json(prototype->New());
      ASSERT_TRUE(any_from_json.UnpackTo(from_any_json.get()));
      // Compares messages and not the two Any payloads, because equal messages may be encoded
      // differently, for instance when a map has several entries.
      EXPECT_TRUE(
          pb::util::MessageDifferencer::Equals(*original, *from_any_json));
    }
  }
  // The 176 of the first test without the two map entry types. It also shows that the loop really
  // ran, since an empty list of messages would pass everything above.
  EXPECT_EQ(messages, 174);
}

}  // namespace
