#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/support/schema.h"
#include "qo_proto/schema_files.h"
#include "quellora/secrets/v1/secret_params.pb.h"
#include "quellora/totp/v1/mint_totp_code_params.pb.h"
#include "quellora/totp/v1/mint_totp_code_result.pb.h"
#include "quellora/totp/v1/totp_params.pb.h"
#include "quellora/totp/v1/totp_value.pb.h"
#include "quellora/vaultbrowse/v1/create_folder.pb.h"
#include "quellora/vaultbrowse/v1/delete_grant.pb.h"
#include "quellora/vaultbrowse/v1/describe_vault.pb.h"
#include "quellora/vaultbrowse/v1/get_node.pb.h"
#include "quellora/vaultbrowse/v1/grant.pb.h"
#include "quellora/vaultbrowse/v1/list_nodes.pb.h"
#include "quellora/vaultbrowse/v1/put_grants.pb.h"
#include "quellora/vaultbrowse/v1/rename_node.pb.h"
#include "quellora/vaultbrowse/v1/set_default_folder.pb.h"
#include "quellora/vaultbrowse/v1/set_node_starred.pb.h"
#include "quellora/vaultcatalog/v1/list_shared_with_me.pb.h"
#include "quellora/vaultcatalog/v1/list_vaults.pb.h"
#include "quellora/vaulttypes/v1/node.pb.h"
#include "quellora/vaulttypes/v1/record_extras.pb.h"

namespace {

using namespace qo::prototest;
namespace pb = google::protobuf;
namespace vb = quellora::vaultbrowse::v1;
namespace vc = quellora::vaultcatalog::v1;
namespace vt = quellora::vaulttypes::v1;
namespace totp = quellora::totp::v1;
namespace secrets = quellora::secrets::v1;

using Files = std::vector<std::string>;

void ExpectOnlyOptions(const std::string& package) {
  SCOPED_TRACE(package);
  for (const std::string& name : FilesOf(package)) {
    const pb::FileDescriptor* file = ::qo::proto::Pool()->FindFileByName(name);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << name;
    EXPECT_EQ(file->options().ByteSizeLong(), 0u) << name;
    for (int e = 0; e < file->enum_type_count(); ++e) {
      EXPECT_EQ(file->enum_type(e)->options().ByteSizeLong(), 0u);
    }
    std::vector<const pb::Descriptor*> messages;
    for (int m = 0; m < file->message_type_count(); ++m) {
      messages.push_back(file->message_type(m));
    }
    while (!messages.empty()) {
      const pb::Descriptor* message = messages.back();
      messages.pop_back();
      for (int n = 0; n < message->nested_type_count(); ++n) {
        messages.push_back(message->nested_type(n));
      }
      pb::MessageOptions message_options = message->options();
      EXPECT_EQ(message_options.map_entry(),
                message->full_name() ==
                    "quellora.secrets.v1.SecretParams.MetadataEntry");
      message_options.clear_map_entry();
      EXPECT_EQ(message_options.ByteSizeLong(), 0u) << message->full_name();
      for (int f = 0; f < message->field_count(); ++f) {
        const pb::FieldDescriptor* field = message->field(f);
        pb::FieldOptions options = field->options();
        EXPECT_EQ(options.deprecated(),
                  field->full_name() ==
                      "quellora.totp.v1.TOTPParams.linked_login_node_id")
            << field->full_name();
        options.clear_deprecated();
        EXPECT_EQ(options.ByteSizeLong(), 0u) << field->full_name();
      }
    }
  }
}

TEST(VaultBrowseCatalogSchema, CountsAndPlainProto3) {
  // Messages count nested ones; the map of SecretParams adds its entry type.
  EXPECT_EQ(CountPackage("quellora.vaulttypes.v1"), (Counts{11, 8, 3, 0}));
  EXPECT_EQ(CountPackage("quellora.secrets.v1"), (Counts{2, 2, 1, 0}));
  EXPECT_EQ(CountPackage("quellora.totp.v1"), (Counts{9, 7, 2, 0}));
  EXPECT_EQ(CountPackage("quellora.vaultbrowse.v1"), (Counts{20, 50, 0, 1}));
  EXPECT_EQ(CountPackage("quellora.vaultcatalog.v1"), (Counts{4, 11, 0, 1}));
  for (const char* package :
       {"quellora.vaulttypes.v1", "quellora.vaultbrowse.v1",
        "quellora.vaultcatalog.v1"}) {
    SCOPED_TRACE(package);
    ExpectPlainProto3(package);
  }
  // The only options of the secret and TOTP packages: the map entry of the
  // secret's labels and the deprecation of the TOTP record's linked login.
  ExpectOnlyOptions("quellora.secrets.v1");
  ExpectOnlyOptions("quellora.totp.v1");
}

TEST(VaultBrowseCatalogSchema, ImportsInOrder) {
  const std::string t = "quellora/vaulttypes/v1/";
  const std::string b = "quellora/vaultbrowse/v1/";
  const std::string c = "quellora/vaultcatalog/v1/";
  const std::string p = "quellora/totp/v1/";
  const std::string bottle = "quellora/bottle/v1/bottle.proto";
  const std::string page = "quellora/page/v1/page_params.proto";
  const std::string tier = "quellora/authz/v1/tier.proto";
  const std::string ts = "google/protobuf/timestamp.proto";
  const std::vector<std::pair<std::string, Files>> cases = {
      {"quellora/secrets/v1/secret_use_case.proto", {}},
      {"quellora/secrets/v1/secret_params.proto",
       {"quellora/secrets/v1/secret_use_case.proto"}},
      {p + "site_match.proto", {}},
      {p + "totp_algorithm.proto", {}},
      {p + "totp_site.proto", {p + "site_match.proto"}},
      {p + "totp_params.proto", {p + "totp_site.proto"}},
      {p + "totp_seed.proto", {p + "totp_algorithm.proto"}},
      {p + "totp_value.proto", {p + "totp_seed.proto"}},
      {p + "totp_code.proto", {ts}},
      {p + "mint_totp_code_params.proto", {"google/protobuf/duration.proto"}},
      {p + "mint_totp_code_result.proto", {p + "totp_code.proto"}},
      {t + "custody_class.proto", {}},
      {t + "federated_identity_extras.proto", {}},
      {t + "node.proto",
       {t + "node_access.proto", t + "record_facts.proto",
        t + "resource_category.proto"}},
      {t + "node_access.proto", {tier}},
      {t + "record_extras.proto",
       {"quellora/secrets/v1/secret_params.proto", p + "totp_params.proto",
        t + "federated_identity_extras.proto", t + "signing_extras.proto",
        t + "wallet_extras.proto"}},
      {t + "record_facts.proto",
       {ts, "quellora/teamresource/v1/account_sensitivity.proto",
        t + "record_extras.proto"}},
      {t + "resource_category.proto", {}},
      {t + "signing_extras.proto", {}},
      {t + "starred_node.proto", {t + "node.proto"}},
      {t + "vault_status.proto", {}},
      {t + "wallet_extras.proto", {}},
      {b + "label_path.proto", {}},
      {b + "node_locator.proto", {b + "label_path.proto"}},
      {b + "category_folder.proto",
       {t + "node.proto", t + "resource_category.proto"}},
      {b + "describe_vault.proto",
       {bottle, b + "category_folder.proto", t + "custody_class.proto",
        t + "node_access.proto", t + "vault_status.proto"}},
      {b + "get_node.proto",
       {bottle, b + "node_locator.proto", t + "node.proto",
        t + "resource_category.proto"}},
      {b + "list_nodes.proto",
       {bottle, page, b + "node_locator.proto", t + "node.proto",
        t + "node_access.proto", t + "resource_category.proto"}},
      {b + "get_record.proto",
       {ts, bottle, "quellora/issuance/v1/attested.proto",
        t + "node_access.proto"}},
      {b + "create_folder.proto", {tier, bottle, b + "node_locator.proto"}},
      {b + "delete_folder.proto", {bottle, b + "node_locator.proto"}},
      {b + "move_node.proto", {bottle, b + "node_locator.proto"}},
      {b + "rename_node.proto", {bottle}},
      {b + "set_node_starred.proto", {bottle}},
      {b + "set_default_folder.proto", {bottle, t + "resource_category.proto"}},
      {b + "grant.proto", {ts, tier}},
      {b + "list_grants.proto", {bottle, page, b + "grant.proto"}},
      {b + "put_grants.proto", {tier, bottle}},
      {b + "delete_grant.proto", {bottle}},
      {b + "list_shared_with_me.proto", {bottle, page, t + "node.proto"}},
      {b + "list_starred_nodes.proto",
       {bottle, page, t + "starred_node.proto"}},
      {b + "vaultbrowse_service.proto",
       {b + "create_folder.proto", b + "delete_folder.proto",
        b + "delete_grant.proto", b + "describe_vault.proto",
        b + "get_node.proto", b + "get_record.proto", b + "list_grants.proto",
        b + "list_nodes.proto", b + "list_shared_with_me.proto",
        b + "list_starred_nodes.proto", b + "move_node.proto",
        b + "put_grants.proto", b + "rename_node.proto",
        b + "set_default_folder.proto", b + "set_node_starred.proto"}},
      {c + "list_vaults.proto",
       {bottle, page, t + "custody_class.proto", t + "node_access.proto",
        t + "vault_status.proto"}},
      {c + "list_shared_with_me.proto", {bottle, page, t + "node.proto"}},
      {c + "list_starred_nodes.proto",
       {bottle, page, t + "starred_node.proto"}},
      {c + "vaultcatalog_service.proto",
       {c + "list_vaults.proto", c + "list_shared_with_me.proto",
        c + "list_starred_nodes.proto"}},
  };
  for (const auto& [file, imports] : cases) {
    EXPECT_EQ(Imports(file), imports) << file;
  }
}

struct MethodCase {
  std::string name;
  bool idempotent;
};

void ExpectService(const std::string& full_name, const std::string& file,
                   const std::vector<MethodCase>& methods) {
  SCOPED_TRACE(full_name);
  const pb::ServiceDescriptor* service =
      ::qo::proto::Pool()->FindServiceByName(full_name);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->file()->name(), file);
  ASSERT_EQ(service->method_count(), static_cast<int>(methods.size()));
  const std::string package = service->file()->package() + ".";
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* method = service->method(i);
    const MethodCase& want = methods[i];
    EXPECT_EQ(method->name(), want.name);
    EXPECT_EQ(method->input_type()->full_name(),
              package + want.name + "Request");
    EXPECT_EQ(method->output_type()->full_name(),
              package + want.name + "Response");
    EXPECT_FALSE(method->client_streaming() || method->server_streaming())
        << want.name;
    EXPECT_FALSE(method->options().deprecated()) << want.name;
    EXPECT_EQ(method->options().idempotency_level(),
              want.idempotent ? pb::MethodOptions::IDEMPOTENT
                              : pb::MethodOptions::IDEMPOTENCY_UNKNOWN)
        << want.name;
  }
}

TEST(VaultBrowseCatalogSchema, Services) {
  ExpectService("quellora.vaultbrowse.v1.VaultBrowseService",
                "quellora/vaultbrowse/v1/vaultbrowse_service.proto",
                {{"DescribeVault", true},
                 {"ListNodes", true},
                 {"GetNode", true},
                 {"GetRecord", true},
                 {"ListSharedWithMe", true},
                 {"SetNodeStarred", true},
                 {"ListStarredNodes", true},
                 {"CreateFolder", false},
                 {"MoveNode", true},
                 {"RenameNode", false},
                 {"DeleteFolder", false},
                 {"PutGrants", false},
                 {"DeleteGrant", false},
                 {"ListGrants", true},
                 {"SetDefaultFolder", false}});
  ExpectService("quellora.vaultcatalog.v1.VaultCatalogService",
                "quellora/vaultcatalog/v1/vaultcatalog_service.proto",
                {{"ListVaults", true},
                 {"ListSharedWithMe", true},
                 {"ListStarredNodes", true}});

  // Same short names, distinct messages told apart by their full names.
  const pb::Descriptor* browse =
      FindMessage("quellora.vaultbrowse.v1.ListSharedWithMeRequest.Base");
  const pb::Descriptor* catalog =
      FindMessage("quellora.vaultcatalog.v1.ListSharedWithMeRequest.Base");
  ASSERT_NE(browse, nullptr);
  ASSERT_NE(catalog, nullptr);
  EXPECT_NE(browse, catalog);
  EXPECT_EQ(Shape(browse->full_name()),
            "string vault_id=1; quellora.page.v1.PageParams page=2");
  EXPECT_EQ(Shape(catalog->full_name()),
            "string org_qor=1; quellora.page.v1.PageParams page=2");
  EXPECT_EQ(Shape("quellora.vaultbrowse.v1.ListSharedWithMeResponse"),
            "repeated quellora.vaulttypes.v1.Node nodes=1; bytes "
            "next_cursor=2");
  EXPECT_EQ(Shape("quellora.vaultcatalog.v1.ListSharedWithMeResponse"),
            "repeated quellora.vaultcatalog.v1.SharedNode shared_nodes=1; "
            "bytes next_cursor=2");
}

TEST(VaultBrowseCatalogSchema, ShapesWithGapsOrderAndOneofs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quellora.vaultbrowse.v1.NodeLocator",
       "string parent_node_id=3 oneof union; "
       "quellora.vaultbrowse.v1.LabelPath label_path=4 oneof union"},
      {"quellora.vaultbrowse.v1.CreateFolderRequest.Base",
       "string vault_id=1; string label=2; "
       "quellora.vaultbrowse.v1.NodeLocator locator=3; repeated "
       "quellora.vaultbrowse.v1.CreateFolderRequest.InitialGrant "
       "initial_grants=5"},
      {"quellora.vaultbrowse.v1.Grant",
       "string node_id=1; string grantee_id=2; quellora.authz.v1.Tier "
       "tier=3; string granted_by=4; string idp_id=7; "
       "google.protobuf.Timestamp created_at=5; google.protobuf.Timestamp "
       "updated_at=6"},
      {"quellora.vaultbrowse.v1.DescribeVaultRequest",
       "quellora.bottle.v1.Bottle envelope=1; "
       "quellora.vaultbrowse.v1.DescribeVaultRequest.Base base=2"},
      {"quellora.vaultbrowse.v1.ListGrantsRequest.Base",
       "string vault_id=1; string node_id=2; quellora.page.v1.PageParams "
       "page_params=3"},
      {"quellora.vaulttypes.v1.RecordExtras",
       "quellora.vaulttypes.v1.WalletExtras wallet=1 oneof facts; "
       "quellora.vaulttypes.v1.SigningKeyExtras signing_key=2 oneof facts; "
       "quellora.vaulttypes.v1.FederatedIdentityExtras federated=3 oneof "
       "facts; quellora.secrets.v1.SecretParams secret=4 oneof facts; "
       "quellora.totp.v1.TOTPParams totp=5 oneof facts"},
      {"quellora.vaulttypes.v1.RecordFacts",
       "string kind=1; string name=2; string description=3; repeated string "
       "usages=4; uint32 revision=5; google.protobuf.Timestamp created_at=6; "
       "google.protobuf.Timestamp modified_at=7; "
       "quellora.vaulttypes.v1.RecordExtras extras=8; "
       "quellora.teamresource.v1.AccountSensitivity sensitivity=9"},
      {"quellora.totp.v1.TOTPValue",
       "string otpauth_uri=1 oneof union; quellora.totp.v1.TOTPSeed seed=2 "
       "oneof union"},
      {"quellora.secrets.v1.SecretParams",
       "quellora.secrets.v1.SecretUseCase use_case=1; repeated "
       "quellora.secrets.v1.SecretParams.MetadataEntry metadata=2"},
      {"quellora.vaultcatalog.v1.VaultSummary",
       "string vault_id=1; string label=2; quellora.vaulttypes.v1."
       "CustodyClass custody_class=3; quellora.vaulttypes.v1.NodeAccess "
       "access=4; quellora.vaulttypes.v1.VaultStatus status=5; repeated "
       "bytes team_ids=6"},
      {"quellora.vaultbrowse.v1.RenameNodeResponse", ""},
      {"quellora.vaultbrowse.v1.SetNodeStarredResponse", ""},
      {"quellora.vaultbrowse.v1.SetDefaultFolderResponse", ""},
      {"quellora.vaultbrowse.v1.PutGrantsResponse", ""},
      {"quellora.vaultbrowse.v1.DeleteGrantResponse", ""},
  };
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(Shape(name), shape) << name;
  }
  EXPECT_TRUE(FindMessage("quellora.secrets.v1.SecretParams")
                  ->FindFieldByName("metadata")
                  ->is_map());
  for (const char* name : {"quellora.vaultbrowse.v1.GetNodeResponse",
                           "quellora.vaultbrowse.v1.ListNodesResponse"}) {
    EXPECT_TRUE(FindMessage(name)
                    ->FindFieldByName("label_path_categories")
                    ->is_packed())
        << name;
  }
  EXPECT_EQ(EnumShape("quellora.vaulttypes.v1.ResourceCategory"),
            "RESOURCE_CATEGORY_UNSPECIFIED=0 RESOURCE_CATEGORY_SECRETS=1 "
            "RESOURCE_CATEGORY_CRYPTO_WALLETS=2 RESOURCE_CATEGORY_IDENTITY=3 "
            "RESOURCE_CATEGORY_SIGNING=4 RESOURCE_CATEGORY_INFRASTRUCTURE=5 "
            "RESOURCE_CATEGORY_CONNECTED_APPS=6");
  EXPECT_EQ(EnumShape("quellora.vaulttypes.v1.CustodyClass"),
            "CUSTODY_CLASS_UNSPECIFIED=0 CUSTODY_CLASS_THRESHOLD=1 "
            "CUSTODY_CLASS_ONLINE=2 CUSTODY_CLASS_BLIND=3");
  EXPECT_EQ(EnumShape("quellora.secrets.v1.SecretUseCase"),
            "SECRET_USE_CASE_UNSPECIFIED=0 SECRET_USE_CASE_KEY_VALUE=1 "
            "SECRET_USE_CASE_PASSWORD=2 SECRET_USE_CASE_NOTE=3 "
            "SECRET_USE_CASE_ACCOUNT=4");
  EXPECT_EQ(EnumShape("quellora.totp.v1.TOTPAlgorithm"),
            "TOTP_ALGORITHM_UNSPECIFIED=0 TOTP_ALGORITHM_SHA1=1 "
            "TOTP_ALGORITHM_SHA256=2 TOTP_ALGORITHM_SHA512=3");
}

TEST(VaultBrowseCatalogSchema, LocatorsAndPagingOnTheWire) {
  vb::GetNodeRequest get;
  get.mutable_base()->set_vault_id("V");
  vb::NodeLocator* locator = get.mutable_base()->mutable_locator();
  locator->mutable_label_path()->add_segments("a");
  locator->set_parent_node_id("n");
  EXPECT_FALSE(locator->has_label_path());
  // No envelope: only field 2 on the wire.
  EXPECT_EQ(Hex(get.SerializeAsString()), "12 08 0a 01 56 12 03 1a 01 6e");
  locator->mutable_label_path()->add_segments("a");
  EXPECT_TRUE(locator->parent_node_id().empty());
  EXPECT_EQ(Hex(locator->SerializeAsString()), "22 03 0a 01 61");

  // A folder at the root carries no locator and no initial grants.
  vb::CreateFolderRequest create;
  create.mutable_base()->set_vault_id("V");
  create.mutable_base()->set_label("f");
  EXPECT_EQ(Hex(create.SerializeAsString()), "12 06 0a 01 56 12 01 66");

  // Later pages send only the cursor, no limit.
  vc::ListVaultsRequest list;
  list.mutable_base()->set_org_qor("o");
  list.mutable_base()
      ->mutable_page()
      ->mutable_direction_or_cursor()
      ->set_cursor("c");
  EXPECT_EQ(Hex(list.SerializeAsString()),
            "12 0a 0a 01 6f 12 05 12 03 12 01 63");

  // A cursor is bytes and comes back byte for byte, valid text or not.
  vb::ListNodesResponse nodes;
  ASSERT_TRUE(nodes.ParseFromString(Unhex("2a 03 ff 00 80")));
  EXPECT_EQ(nodes.next_cursor(), std::string("\xff\x00\x80", 3));
  EXPECT_EQ(Hex(nodes.SerializeAsString()), "2a 03 ff 00 80");
  EXPECT_EQ(Json(nodes), "{\"nextCursor\":\"/wCA\"}");
}

TEST(VaultBrowseCatalogSchema, PackedCategoriesAndGrantOrder) {
  // Both encodings of a repeated enum are read; the packed one is written.
  for (const char* wire : {"22 02 01 06", "20 01 20 06"}) {
    vb::GetNodeResponse node;
    ASSERT_TRUE(node.ParseFromString(Unhex(wire))) << wire;
    ASSERT_EQ(node.label_path_categories_size(), 2) << wire;
    EXPECT_EQ(node.label_path_categories(1),
              vt::RESOURCE_CATEGORY_CONNECTED_APPS);
    EXPECT_EQ(Hex(node.SerializeAsString()), "22 02 01 06");
  }
  vb::ListNodesResponse list;
  ASSERT_TRUE(list.ParseFromString(Unhex("38 03 3a 01 04")));
  EXPECT_EQ(list.label_path_categories_size(), 2);
  EXPECT_EQ(Hex(list.SerializeAsString()), "3a 02 03 04");

  // idp_id is field 7 whatever its place in the declaration.
  vb::Grant grant;
  ASSERT_TRUE(grant.ParseFromString(Unhex("3a 01 78 0a 01 6e 18 03")));
  EXPECT_EQ(grant.idp_id(), "x");
  EXPECT_EQ(grant.node_id(), "n");
  EXPECT_EQ(grant.tier(), quellora::authz::v1::TIER_EDIT);
  grant.mutable_updated_at()->set_seconds(1);
  EXPECT_EQ(Hex(grant.SerializeAsString()),
            "0a 01 6e 18 03 32 02 08 01 3a 01 78");
  EXPECT_EQ(Json(grant),
            "{\"nodeId\":\"n\",\"tier\":\"TIER_EDIT\","
            "\"updatedAt\":\"1970-01-01T00:00:01Z\",\"idpId\":\"x\"}");

  // Several grantees go in one PutGrants; DeleteGrant names one.
  vb::PutGrantsRequest put;
  put.mutable_base()->add_grantee_ids("a");
  put.mutable_base()->add_grantee_ids("b");
  put.mutable_base()->set_tier(quellora::authz::v1::TIER_USE);
  EXPECT_EQ(Hex(put.SerializeAsString()), "12 08 1a 01 61 1a 01 62 20 02");
  vb::DeleteGrantRequest del;
  del.mutable_base()->set_grantee_id("a");
  EXPECT_EQ(Hex(del.SerializeAsString()), "12 03 1a 01 61");

  vb::SetDefaultFolderRequest folder;
  folder.mutable_base()->set_category(vt::RESOURCE_CATEGORY_SIGNING);
  EXPECT_EQ(Hex(folder.SerializeAsString()), "12 02 10 04");
  EXPECT_EQ(Json(folder),
            "{\"base\":{\"category\":\"RESOURCE_CATEGORY_SIGNING\"}}");
}

TEST(VaultBrowseCatalogSchema, AnswersDecode) {
  // Empty answers decode from an empty body.
  EXPECT_TRUE(vb::RenameNodeResponse().ParseFromString(""));
  EXPECT_TRUE(vb::SetNodeStarredResponse().ParseFromString(""));
  EXPECT_TRUE(vb::SetDefaultFolderResponse().ParseFromString(""));

  // An unknown custody class survives decoding as its number.
  vb::DescribeVaultResponse vault;
  ASSERT_TRUE(vault.ParseFromString(Unhex("18 07 40 01")));
  EXPECT_EQ(static_cast<int>(vault.custody_class()), 7);
  EXPECT_EQ(Json(vault), "{\"custodyClass\":7,\"canSetDefaultFolders\":true}");

  // Team ids are carried through unchanged.
  vc::ListVaultsResponse vaults;
  const std::string wire = "0a 0a 0a 01 56 32 01 01 32 02 02 03 12 01 00";
  ASSERT_TRUE(vaults.ParseFromString(Unhex(wire)));
  ASSERT_EQ(vaults.vaults_size(), 1);
  EXPECT_EQ(vaults.vaults(0).team_ids_size(), 2);
  EXPECT_EQ(Hex(vaults.SerializeAsString()), wire);

  // A folder has no record facts: its kind reads empty.
  vt::Node folder;
  ASSERT_TRUE(folder.ParseFromString(Unhex("0a 01 66 18 01 40 01")));
  EXPECT_TRUE(folder.is_dir());
  EXPECT_FALSE(folder.has_record());
  EXPECT_EQ(folder.record().kind(), "");
  EXPECT_EQ(folder.category(), vt::RESOURCE_CATEGORY_SECRETS);

  // Record extras hold one member at a time.
  vt::RecordExtras extras;
  extras.mutable_wallet()->set_address("a");
  extras.mutable_secret()->set_use_case(secrets::SECRET_USE_CASE_NOTE);
  EXPECT_FALSE(extras.has_wallet());
  EXPECT_EQ(extras.facts_case(), vt::RecordExtras::kSecret);
  EXPECT_EQ(Hex(extras.SerializeAsString()), "22 02 08 03");
}

TEST(VaultBrowseCatalogSchema, SecretAndTotpMessages) {
  secrets::SecretParams empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_EQ(empty.use_case(), secrets::SECRET_USE_CASE_UNSPECIFIED);
  EXPECT_TRUE(empty.metadata().empty());
  secrets::SecretParams unknown;
  ASSERT_TRUE(unknown.ParseFromString(Unhex("08 09")));
  EXPECT_EQ(static_cast<int>(unknown.use_case()), 9);
  secrets::SecretParams labelled;
  (*labelled.mutable_metadata())["k"] = "v";
  EXPECT_EQ(Hex(labelled.SerializeAsString()), "12 06 0a 01 6b 12 01 76");

  totp::MintTOTPCodeParams params;
  params.mutable_span()->set_seconds(30);
  EXPECT_EQ(Hex(params.SerializeAsString()), "0a 02 08 1e");
  EXPECT_EQ(Json(params), "{\"span\":\"30s\"}");

  totp::MintTOTPCodeResult result;
  totp::TOTPCode* code = result.add_codes();
  code->set_code("123456");
  code->mutable_valid_from()->set_seconds(30);
  code->mutable_valid_until()->set_seconds(60);
  EXPECT_EQ(Hex(result.SerializeAsString()),
            "0a 10 0a 06 31 32 33 34 35 36 12 02 08 1e 1a 02 08 3c");
  EXPECT_EQ(Json(result),
            "{\"codes\":[{\"code\":\"123456\",\"validFrom\":"
            "\"1970-01-01T00:00:30Z\",\"validUntil\":\"1970-01-01T00:01:00Z\"}"
            "]}");

  totp::TOTPValue value;
  value.set_otpauth_uri("u");
  value.mutable_seed()->set_digits(6);
  EXPECT_TRUE(value.otpauth_uri().empty());
  EXPECT_EQ(Hex(value.SerializeAsString()), "12 02 18 06");

  totp::TOTPParams totp_params;
  ASSERT_TRUE(totp_params.ParseFromString(Unhex("1a 01 6c 22 02 10 02")));
  EXPECT_EQ(totp_params.sites(0).match(), totp::SITE_MATCH_HOST);
  EXPECT_EQ(Json(totp_params),
            "{\"linkedLoginNodeId\":\"l\",\"sites\":[{\"match\":"
            "\"SITE_MATCH_HOST\"}]}");
}

}  // namespace
