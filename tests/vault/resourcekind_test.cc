// The built-in registry: its rows, lookups, derived data and the start-up.
#include "vault/resourcekind.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qo_proto/schema_files.h"

namespace qo::resourcekind {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The row numbers (from 1, registry order) whose row passes `pick`.
template <typename Pick>
std::vector<int> Numbers(Pick pick) {
  std::vector<int> numbers;
  std::vector<Row> rows = All();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (pick(rows[i])) numbers.push_back(static_cast<int>(i + 1));
  }
  return numbers;
}

TEST(Registry, RowsAndFlags) {
  std::vector<Row> rows = All();
  ASSERT_EQ(rows.size(), 59u);
  EXPECT_EQ(rows.front().ref, "quellora.webauthn/create");
  EXPECT_EQ(rows.back().ref, "quellora.totp/mint-code");
  EXPECT_EQ(Numbers([](const Row& r) { return r.verb == "CREATE"; }).size(),
            35u);
  EXPECT_EQ(Numbers([](const Row& r) { return r.verb == "USE"; }).size(), 24u);
  EXPECT_THAT(Numbers([](const Row& r) { return r.confidential_response; }),
              ElementsAre(6, 9, 11, 34, 43, 45, 53, 56, 59));
  EXPECT_THAT(Numbers([](const Row& r) { return r.supersedes_presented; }),
              ElementsAre(5, 35, 36, 37, 38, 39, 40, 49, 52, 58));
  EXPECT_THAT(Numbers([](const Row& r) { return r.listed_outside_vaults; }),
              ElementsAre(1, 4, 5, 6, 8, 10, 21, 22, 44, 57, 58, 59));
  EXPECT_THAT(Numbers([](const Row& r) { return r.replaces_material; }),
              ElementsAre(5));
  EXPECT_THAT(Numbers([](const Row& r) { return !r.sealed_outputs.empty(); }),
              ElementsAre(3));
  EXPECT_THAT(rows[2].sealed_outputs, ElementsAre("device_part"));
  EXPECT_THAT(Numbers([](const Row& r) {
                return std::any_of(r.record_inputs.begin(),
                                   r.record_inputs.end(),
                                   [](const auto& in) { return in.from_step; });
              }),
              ElementsAre(8, 13, 15, 17, 33));
  std::set<std::string> refs;
  for (const Row& row : rows) {
    EXPECT_EQ(row.ref, row.usage + "/" + row.function);
    EXPECT_TRUE(refs.insert(row.ref).second) << row.ref;
    EXPECT_FALSE(row.params_schema.empty()) << row.ref;
    EXPECT_FALSE(row.presentation_key.empty()) << row.ref;
  }
  EXPECT_EQ(rows[12].bundle_id, "quellora.bitcoin.v2");
  EXPECT_EQ(rows[12].record_inputs[0].max, 16);
  EXPECT_EQ(rows[24].material_plan.kind, "multi-private-key");
  EXPECT_EQ(rows[24].material_plan.max_entries, 23);
}

TEST(Registry, CreateRowsPerKind) {
  std::map<std::string, std::vector<std::string>> creates;
  for (const Row& row : All()) {
    if (row.verb == "CREATE") creates[row.kind].push_back(row.ref);
  }
  for (auto& [kind, refs] : creates) std::sort(refs.begin(), refs.end());
  for (const char* kind :
       {"passkey", "saml2-idp", "saml2-sp", "wallet-bitcoin", "wallet-ethereum",
        "wallet-solana", "ssh-ca", "ssh-authority", "ssh-user-principal",
        "ssh-host-principal", "signing-key", "nitro-eif-signer",
        "chrome-extension-signer", "vault-issuance"}) {
    EXPECT_EQ(creates[kind].size(), 1u) << kind;
  }
  for (const char* kind : {"generic-secret", "connected-app", "wif-authority",
                           "cluster-issuance", "totp"}) {
    EXPECT_EQ(creates[kind].size(), 2u) << kind;
  }
  EXPECT_THAT(creates["x509-ca"], ElementsAre("quellora.x509/adopt-certificate",
                                              "quellora.x509/create-ca",
                                              "quellora.x509/create-pending-ca",
                                              "quellora.x509/create-sub-ca"));
  EXPECT_EQ(creates["openpgp-key"].size(), 7u);
  EXPECT_THAT(creates["connected-app"], ElementsAre("quellora.saml2/create-app",
                                                    "quellora.wif/create-app"));
  EXPECT_EQ(creates.size(), 21u);
}

TEST(Registry, ChildKinds) {
  EXPECT_THAT(
      Builtin().ChildKinds(),
      ElementsAre(Pair("saml2-idp", ElementsAre("connected-app", "saml2-sp")),
                  Pair("ssh-authority",
                       ElementsAre("ssh-host-principal", "ssh-user-principal")),
                  Pair("wif-authority", ElementsAre("connected-app")),
                  Pair("x509-ca", ElementsAre("x509-ca"))));
}

TEST(Registry, ByRef) {
  auto [release, found] = ByRef("quellora.identity/release");
  ASSERT_TRUE(found);
  EXPECT_EQ(release.verb, "USE");
  EXPECT_EQ(release.kind, "generic-secret");
  EXPECT_EQ(release.bundle_id, "quellora.threshold");
  EXPECT_EQ(release.app_fqn, "quellora.threshold");
  EXPECT_EQ(release.params_schema, "google.protobuf.Empty");
  EXPECT_EQ(release.presentation_key, "secret_release");
  EXPECT_TRUE(release.confidential_response);
  ASSERT_EQ(release.record_inputs.size(), 1u);
  EXPECT_EQ(release.record_inputs[0].kind, "generic-secret");
  EXPECT_EQ(release.record_inputs[0].min, 1);
  EXPECT_EQ(release.record_inputs[0].max, 1);

  auto [code, code_found] = ByRef("quellora.totp/mint-code");
  ASSERT_TRUE(code_found);
  EXPECT_EQ(code.bundle_id, "quellora.totp.v1");
  EXPECT_EQ(code.app_fqn, "quellora.threshold");

  for (const char* missing :
       {"quellora.identity/Release", "Quellora.identity/release",
        "quellora.identity", "quellora.identity/", "/release",
        "quellora.identity/release ", "quellora.identityXrelease", ""}) {
    auto [row, ok] = ByRef(missing);
    EXPECT_FALSE(ok) << missing;
    EXPECT_TRUE(row.ref.empty()) << missing;
  }

  // A returned row is the caller's own.
  release.record_inputs.push_back({"passkey", 0, 3});
  release.record_inputs[0].max = 9;
  auto [again, again_found] = ByRef("quellora.identity/release");
  ASSERT_TRUE(again_found);
  ASSERT_EQ(again.record_inputs.size(), 1u);
  EXPECT_EQ(again.record_inputs[0].max, 1);
}

TEST(Registry, SchemasResolveByName) {
  const auto* pool = proto::Pool();
  for (const Row& row : All()) {
    if (row.params_schema == "quellora.onlinevault.v1.VaultSeedPullParams") {
      continue;  // not in the schema yet
    }
    EXPECT_NE(pool->FindMessageTypeByName(row.params_schema), nullptr)
        << row.ref << ": " << row.params_schema;
  }
  ASSERT_EQ(RecordParamsTable().size(), 21u);
  for (const RecordParams& entry : RecordParamsTable()) {
    auto message = entry.New();
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ((*message)->GetDescriptor()->full_name(), entry.message);
  }
  ASSERT_NE(RecordParamsOf("totp"), nullptr);
  EXPECT_EQ(RecordParamsOf("totp")->message, "quellora.totp.v1.TOTPParams");
  EXPECT_EQ(RecordParamsOf("nope"), nullptr);
  EXPECT_THAT(SingleUsageKinds(),
              ElementsAre("connected-app", "ssh-authority",
                          "ssh-user-principal", "ssh-host-principal"));
}

// Death tests of the start-up over broken sets: status 2, one line on
// standard error, nothing on standard output.
const manifest::UsageDeclaration kUsages[] = {{"quellora.totp"}};
const manifest::PublisherManifest kPublishers[] = {{"quellora", kUsages}};
const manifest::RecordInput kTotpInput[] = {{"totp", 1, 1}};

TEST(StartUpDeathTest, ABrokenSetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const manifest::Transformation bad_verb[] = {
      {.usage = "quellora.totp",
       .function = "mint-code",
       .verb = "MINT",
       .kind = "totp",
       .params_schema = "quellora.totp.v1.MintTOTPCodeParams",
       .presentation_key = "totp_mint_code"}};
  const manifest::Bundle bad_verb_set[] = {
      {"quellora.totp.v1", "quellora.threshold", bad_verb}};
  EXPECT_EXIT(BuildOrExit(kPublishers, bad_verb_set),
              ::testing::ExitedWithCode(2),
              "^resourcekind: invalid registry: quellora.totp/mint-code: "
              "invalid verb \"MINT\"\n$");

  const manifest::Transformation no_key[] = {
      {.usage = "quellora.totp",
       .function = "mint-code",
       .verb = manifest::kUse,
       .kind = "totp",
       .params_schema = "quellora.totp.v1.MintTOTPCodeParams"}};
  const manifest::Bundle no_key_set[] = {
      {"quellora.totp.v1", "quellora.threshold", no_key}};
  EXPECT_EXIT(BuildOrExit(kPublishers, no_key_set),
              ::testing::ExitedWithCode(2),
              "^resourcekind: explain-binding lint: quellora.totp/mint-code: "
              "empty presentation key");

  const manifest::Transformation classes[] = {
      {.usage = "quellora.totp",
       .function = "create-totp",
       .verb = manifest::kCreate,
       .kind = "totp",
       .cap_kind = "totp",
       .params_schema = "quellora.totp.v1.TOTPParams",
       .presentation_key = "totp_create"},
      {.usage = "quellora.totp",
       .function = "update-totp",
       .verb = manifest::kCreate,
       .kind = "totp",
       .record_inputs = kTotpInput,
       .params_schema = "quellora.totp.v1.TOTPParams",
       .presentation_key = "totp_update",
       .supersedes_presented = true},
      {.usage = "quellora.totp",
       .function = "import-totp",
       .verb = manifest::kCreate,
       .kind = "totp",
       .cap_kind = "otp",
       .params_schema = "quellora.totp.v1.TOTPParams",
       .presentation_key = "totp_create"}};
  const manifest::Bundle classes_set[] = {
      {"quellora.totp.v1", "quellora.threshold", classes}};
  EXPECT_EXIT(BuildOrExit(kPublishers, classes_set),
              ::testing::ExitedWithCode(2),
              "^resourcekind: invalid registry: kind \"totp\" has genesis "
              "CREATE rows with disagreeing CapKind \\(\"totp\" vs \"otp\"\\)"
              "\n$");
}

// The superseding row of a kind does not take part in the class check.
TEST(StartUp, ASupersedingRowMayCarryAnotherClass) {
  const manifest::Transformation rows[] = {
      {.usage = "quellora.totp",
       .function = "create-totp",
       .verb = manifest::kCreate,
       .kind = "totp",
       .cap_kind = "totp",
       .params_schema = "quellora.totp.v1.TOTPParams",
       .presentation_key = "totp_create"},
      {.usage = "quellora.totp",
       .function = "update-totp",
       .verb = manifest::kCreate,
       .kind = "totp",
       .cap_kind = "otp",
       .record_inputs = kTotpInput,
       .params_schema = "quellora.totp.v1.TOTPParams",
       .presentation_key = "totp_update",
       .supersedes_presented = true}};
  const manifest::Bundle set[] = {
      {"quellora.totp.v1", "quellora.threshold", rows}};
  auto registry = Registry::Build(kPublishers, set);
  ASSERT_TRUE(registry) << registry.error().Text();
  EXPECT_EQ(registry->size(), 2u);
  EXPECT_TRUE(registry->ChildKinds().empty());
}

TEST(StartUp, TheProgramStarts) {
  StartUp();
  EXPECT_EQ(Builtin().size(), 59u);
}

// The schema is registered only when something looks a type up by name: the
// start-up names its parameters messages without reading them. A fresh
// process shows it.
TEST(StartUpDeathTest, LeavesTheSchemaUnread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StartUp();
        const auto* pool = google::protobuf::DescriptorPool::generated_pool();
        bool read = pool->FindFileByName(
                        "quellora/totp/v1/totp_params.proto") != nullptr;
        std::_Exit(read ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
  // Once the schema is registered, the same lookup finds the file.
  EXPECT_NE(proto::Pool()->FindFileByName("quellora/totp/v1/totp_params.proto"),
            nullptr);
}

}  // namespace
}  // namespace qo::resourcekind
