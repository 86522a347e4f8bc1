// The words and JSON of vault nodes, the record readers, and the generic
// create's function lookup and params reading.
#include "commands/vault_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/any.pb.h>

#include "base/base64.h"
#include "base/io.h"
#include "commands/vault_generic.h"
#include "commands/vault_ref.h"
#include "frame/cli.h"
#include "frame/env.h"
#include "frame/fsutil.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/rawsign/v1/create_key.pb.h"
#include "quellora/issuance/v1/issuance.pb.h"
#include "quellora/secrets/v1/secret_params.pb.h"
#include "vault/support/doubles.h"

namespace qo::commands {
namespace {

namespace vaultbrowse = ::quellora::vaultbrowse::v1;
namespace vaulttypes = ::quellora::vaulttypes::v1;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";

TEST(VaultWordsTest, EnumValuesAsWords) {
  EXPECT_EQ(Custody(1), "threshold");
  EXPECT_EQ(Custody(0), "unspecified");
  EXPECT_EQ(Custody(3), "blind");
  EXPECT_EQ(Custody(42), "42");
  EXPECT_EQ(VaultStatus(2), "sealed");
  EXPECT_EQ(CategoryName(2), "crypto-wallets");
  EXPECT_EQ(CategoryName(6), "connected-apps");
  EXPECT_EQ(CategoryName(-3), "-3");
  EXPECT_EQ(TierOf(nullptr), "");
  vaulttypes::NodeAccess access;
  access.set_effective_tier(::quellora::authz::v1::TIER_USE);
  EXPECT_EQ(TierOf(&access), "use");
}

TEST(VaultWordsTest, ParseCategory) {
  EXPECT_EQ(ParseCategory("crypto-wallets").value(), vaulttypes::RESOURCE_CATEGORY_CRYPTO_WALLETS);
  EXPECT_EQ(ParseCategory("Crypto_Wallets").value(), vaulttypes::RESOURCE_CATEGORY_CRYPTO_WALLETS);
  EXPECT_EQ(ParseCategory("SECRETS").value(), vaulttypes::RESOURCE_CATEGORY_SECRETS);
  for (std::string word : {"unspecified", "", "wallets", "crypto wallets"}) {
    Result<vaulttypes::ResourceCategory> got = ParseCategory(word);
    ASSERT_FALSE(got) << word;
    EXPECT_EQ(got.error().Text(),
              "--category \"" + word +
                  "\": want secrets, crypto-wallets, identity, signing, infrastructure, "
                  "connected-apps");
  }
}

TEST(NodeOfTest, KeysInOrderWithTheirOmissions) {
  EXPECT_EQ(FormatJSONInline(NodeOf(nullptr, "V")),
            R"({"id": "", "ref": "V", "label": "", "dir": false})");
  vaulttypes::Node folder;
  folder.set_node_id("n-demo");
  folder.set_label("demo");
  folder.set_is_dir(true);
  EXPECT_EQ(FormatJSONInline(NodeOf(&folder, V + "/demo")),
            R"({"id": "n-demo", "ref": ")" + V + R"(/demo", "label": "demo", "dir": true})");

  vaulttypes::Node record;
  record.set_node_id("n-db");
  record.set_label("db");
  record.mutable_record()->set_kind("generic-secret");
  record.set_starred(true);
  record.mutable_access()->set_effective_tier(::quellora::authz::v1::TIER_EDIT);
  record.mutable_record()->mutable_modified_at()->set_seconds(10'000'000'000);
  EXPECT_EQ(FormatJSONInline(NodeOf(&record, "x")),
            R"({"id": "n-db", "ref": "x", "label": "db", "dir": false, )"
            R"("kind": "generic-secret", "starred": true, "access": "edit", )"
            R"("updated": "2286-11-20T17:46:40Z"})");

  // A time outside what a Timestamp spans is left out, as an absent one.
  record.mutable_record()->mutable_modified_at()->set_seconds(253402300800);
  EXPECT_FALSE(NodeOf(&record, "x").contains("updated"));
  record.mutable_record()->mutable_modified_at()->set_seconds(1);
  record.mutable_record()->mutable_modified_at()->set_nanos(-1);
  EXPECT_FALSE(NodeOf(&record, "x").contains("updated"));
}

std::string IssuanceOf(std::string kind, std::string params) {
  ::quellora::issuance::v1::Issuance issuance;
  issuance.mutable_resource()->set_kind(std::move(kind));
  issuance.set_params(std::move(params));
  return issuance.SerializeAsString();
}

TEST(RecordFactsTest, CountsTheSignaturesAndNeverVerifies) {
  ::quellora::issuance::v1::Attested attested;
  attested.set_issuance(IssuanceOf("totp", ""));
  attested.add_team_signatures();
  attested.add_team_signatures();
  Result<Json> facts = RecordFacts(&attested, 3);
  ASSERT_TRUE(facts) << facts.error().Text();
  EXPECT_EQ(FormatJSONInline(*facts),
            R"({"kind": "totp", "revision": 3, "team_signatures": 2, "verified": false})");

  // Not attested yet: no kind, no signatures.
  EXPECT_EQ(FormatJSONInline(RecordFacts(nullptr, 1).value()),
            R"({"kind": "", "revision": 1, "team_signatures": 0, "verified": false})");

  attested.set_issuance(std::string("\0\0\0", 3));
  Result<Json> bad = RecordFacts(&attested, 1);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("decoding the record: "));
}

vault::Target Record(std::string kind) {
  vault::Target t;
  t.vault_id = V;
  t.labels = {"demo", "db"};
  vaulttypes::Node node;
  node.set_node_id("n-db");
  node.set_label("db");
  node.mutable_record()->set_kind(std::move(kind));
  t.node = node;
  return t;
}

TEST(RequireKindTest, FoldersAndOtherKinds) {
  vault::Target root;
  root.vault_id = V;
  EXPECT_EQ(RequireKind(root, "totp").error().Text(), V + " is a folder, not a totp");
  vault::Target folder = Record("");
  folder.node->set_is_dir(true);
  EXPECT_EQ(RequireKind(folder, "totp").error().Text(), V + "/demo/db is a folder, not a totp");
  EXPECT_EQ(RequireKind(Record("generic-secret"), "totp").error().Text(),
            V + "/demo/db is a generic-secret record, not a totp");
  EXPECT_EQ(RequireKind(Record(""), "totp").error().Text(),
            V + "/demo/db is a  record, not a totp");
  EXPECT_TRUE(RequireKind(Record("totp"), "totp"));
}

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.out = out_;
    sys_.err = err_;
    sys_.envs = &env::Builtin();
    sys_.getenv = [](std::string_view) { return std::string(); };
    inv_.sys = &sys_;
    inv_.env_flag = "prod";
    cli::Flag params;
    params.name = "params";
    cmd_.AddFlag(params, false);
    inv_.cmd = &cmd_;
  }

  void Params(std::string value) {
    cli::Flag* flag = cmd_.LookupFlag("params");
    flag->value = std::move(value);
    flag->changed = true;
  }

  // A record whose GetRecord answers this Attested (none when nullopt).
  vault::Browser BrowserWith(std::optional<::quellora::issuance::v1::Attested> attested) {
    doubles_->On<vaultbrowse::GetRecordRequest, vaultbrowse::GetRecordResponse>(
        "GetRecord", [attested](const auto&, int) {
          vaultbrowse::GetRecordResponse r;
          if (attested) *r.mutable_attested() = *attested;
          r.set_revision(1);
          return Result<vaultbrowse::GetRecordResponse>(r);
        });
    return vault::Browser(doubles_, doubles_, doubles_);
  }

  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  std::shared_ptr<vault::testing::Doubles> doubles_ =
      std::make_shared<vault::testing::Doubles>();
  frame::System sys_;
  frame::Invocation inv_;
  cli::Command cmd_;
};

using RecordParamsTest = CommandTest;

TEST_F(RecordParamsTest, DecodesTheParamsOfTheListedKind) {
  ::quellora::secrets::v1::SecretParams want;
  want.set_use_case(::quellora::secrets::v1::SECRET_USE_CASE_PASSWORD);
  ::quellora::issuance::v1::Attested attested;
  attested.set_issuance(IssuanceOf("generic-secret", want.SerializeAsString()));
  ::quellora::secrets::v1::SecretParams got;
  Status read = RecordParams(inv_, BrowserWith(attested), Record("generic-secret"), got);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(got.use_case(), ::quellora::secrets::v1::SECRET_USE_CASE_PASSWORD);
  ASSERT_EQ(doubles_->Calls("GetRecord").size(), 1u);
  EXPECT_EQ(doubles_->Calls("GetRecord")[0].As<vaultbrowse::GetRecordRequest>().base().node_id(),
            "n-db");
}

TEST_F(RecordParamsTest, RefusesWhatItCannotTrust) {
  ::quellora::secrets::v1::SecretParams got;
  // Not attested yet: never read as empty params.
  Status none = RecordParams(inv_, BrowserWith(std::nullopt), Record("generic-secret"), got);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "decoding " + V + "/demo/db: the record is not attested yet");

  ::quellora::issuance::v1::Attested attested;
  attested.set_issuance(IssuanceOf("generic-secret", "\xff"));
  Status bad = RecordParams(inv_, BrowserWith(attested), Record("generic-secret"), got);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("decoding the params of " + V + "/demo/db: "));

  // The issuance names another kind than the listing shows.
  attested.set_issuance(IssuanceOf("totp", ""));
  Status other = RecordParams(inv_, BrowserWith(attested), Record("generic-secret"), got);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(), HasSubstr("is a \"totp\" record"));

  vault::Target folder = Record("");
  folder.node->set_is_dir(true);
  EXPECT_EQ(RecordParams(inv_, BrowserWith(attested), folder, got).error().Text(),
            V + "/demo/db is a folder, not a record");
}

TEST(CreateFunctionTest, KindsAndReferences) {
  EXPECT_EQ(CreateFunction("signing-key").value().ref, "quellora.rawsign/create-key");
  EXPECT_EQ(CreateFunction("quellora.x509/create-sub-ca").value().ref,
            "quellora.x509/create-sub-ca");
  EXPECT_EQ(CreateFunction("x509-ca").error().Text(),
            "several functions make a x509-ca record: name one of "
            "quellora.x509/adopt-certificate, quellora.x509/create-ca, "
            "quellora.x509/create-pending-ca, quellora.x509/create-sub-ca");
  EXPECT_EQ(CreateFunction("quellora.rawsign/sign").error().Text(),
            "quellora.rawsign/sign is not a create function");
  EXPECT_EQ(CreateFunction("quellora.nothing/here").error().Text(),
            "quellora.nothing/here is not a create function");
  EXPECT_EQ(CreateFunction("nothing").error().Text(),
            "no create function makes a nothing record");
}

using ReadParamsTest = CommandTest;

TEST_F(ReadParamsTest, NoFlagNoBytes) {
  EXPECT_EQ(ReadParams(inv_, "").value(), "");
}

TEST_F(ReadParamsTest, PackedMessageFromStandardInput) {
  sys_.in = std::make_shared<StringReader>(
      R"({"@type": "type.googleapis.com/quellora.enclaveservices.rawsign.v1.SigningKeyParams",)"
      R"( "keys": [{"keyId": "AQI="}]})");
  Params("-");
  Result<std::string> wire = ReadParams(inv_, "");
  ASSERT_TRUE(wire) << wire.error().Text();
  ::quellora::enclaveservices::rawsign::v1::SigningKeyParams got;
  ASSERT_TRUE(got.ParseFromString(*wire));
  ASSERT_EQ(got.keys_size(), 1);
  EXPECT_EQ(got.keys(0).key_id(), std::string("\x01\x02"));
}

TEST_F(ReadParamsTest, TheSchemasMessage) {
  std::string path = ::testing::TempDir() + "/params.json";
  ASSERT_TRUE(fsutil::WriteFile(path, R"({"useCase": "SECRET_USE_CASE_PASSWORD"})", 0600));
  Params(path);
  Result<std::string> wire = ReadParams(inv_, "quellora.secrets.v1.SecretParams");
  ASSERT_TRUE(wire) << wire.error().Text();
  ::quellora::secrets::v1::SecretParams got;
  ASSERT_TRUE(got.ParseFromString(*wire));
  EXPECT_EQ(got.use_case(), ::quellora::secrets::v1::SECRET_USE_CASE_PASSWORD);

  ASSERT_TRUE(fsutil::WriteFile(path, R"({"noSuchMember": 1})", 0600));
  Result<std::string> unknown = ReadParams(inv_, "quellora.secrets.v1.SecretParams");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(),
              StartsWith("reading the params as quellora.secrets.v1.SecretParams: "));
  EXPECT_EQ(ReadParams(inv_, "quellora.nothing.v1.Here").error().Text(),
            "qo doesn't know the params message quellora.nothing.v1.Here");
}

TEST_F(ReadParamsTest, WhatAPackedMessageMustName) {
  std::string path = ::testing::TempDir() + "/packed.json";
  ASSERT_TRUE(fsutil::WriteFile(path, "{}", 0600));
  Params(path);
  EXPECT_THAT(ReadParams(inv_, "").error().Text(),
              HasSubstr("type.googleapis.com/quellora.enclaveservices.ethereum.v2.CreateWalletParams"));
  ASSERT_TRUE(fsutil::WriteFile(path, R"({"@type": "type.googleapis.com/no.such.Message"})", 0600));
  Result<std::string> unknown = ReadParams(inv_, "");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Text(), StartsWith("reading the params: "));
  EXPECT_THAT(unknown.error().Text(),
              HasSubstr(". A create's params name their message with \"@type\""));
  Params("/nonexistent/params.json");
  EXPECT_THAT(ReadParams(inv_, "").error().Text(), StartsWith("reading the params: "));
}

}  // namespace
}  // namespace qo::commands
