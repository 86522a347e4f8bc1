// qo vault create and qo vault use against the local fake of the service:
// the function a word names, params read from protobuf JSON and checked
// with protoc, presented records, and a gated create approved and watched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/protoc_decode.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string V = "7HdeF3kQm9WxLp2Z";
const std::string kUse = "/quellora.vaultuse.v1.VaultUseService/";
const std::string kKeyParams =
    R"({"@type": "type.googleapis.com/quellora.enclaveservices.rawsign.v1.SigningKeyParams",)"
    R"( "keys": [{"keyId": "AQI="}]})";

class VaultGenericTest : public SignedInTest {
 protected:
  QoResult WithInput(std::vector<std::string> args, const std::string& input) {
    return RunQoDevelopWithInput(
        args, {{"HOME", home_.path()}, {"USER", "dev"}, {"QO_STATE_DIR", state_.path()}}, input);
  }
  // A file the account that runs qo can read.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = home_.Join(name);
    QoResult w = RunArgv(AsQoUser({"/bin/sh", "-c", "printf %s \"$1\" > \"$0\"", path, content}),
                         {});
    EXPECT_EQ(w.code, 0) << w.err;
    return path;
  }
};

TEST_F(VaultGenericTest, TheFunctionAWordNames) {
  const size_t before = fake_.Calls().size();
  QoResult several = Dev({"vault", "create", "x509-ca", V + "/open/ca", "--params", "/nonexistent"});
  EXPECT_EQ(several.code, 1);
  EXPECT_EQ(several.err,
            "qo: several functions make a x509-ca record: name one of "
            "quellora.x509/adopt-certificate, quellora.x509/create-ca, "
            "quellora.x509/create-pending-ca, quellora.x509/create-sub-ca\n");
  QoResult use = Dev({"vault", "create", "quellora.rawsign/sign", V + "/open/k"});
  EXPECT_EQ(use.err, "qo: quellora.rawsign/sign is not a create function\n");
  QoResult kind = Dev({"vault", "use", V + "/demo/db", "signing-key"});
  EXPECT_EQ(kind.err, "qo: signing-key is not a use function\n");
  EXPECT_EQ(fake_.Calls().size(), before);
  QoResult root = Dev({"vault", "use", V, "quellora.crx3/sign"});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "qo: " + V + " is a folder, not a record\n");
}

TEST_F(VaultGenericTest, CreateFromStandardInput) {
  QoResult made = WithInput({"vault", "create", "signing-key", V + "/open/k", "--params", "-"},
                            kKeyParams);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "Created " + V + "/open/k.\n");
  nlohmann::json call = fake_.Calls(kUse + "Create").back()["request"]["base"];
  EXPECT_EQ(call["function"], "quellora.rawsign/create-key");
  EXPECT_EQ(call["common"]["name"], "k");
  EXPECT_EQ(call["common"]["requestedParentNodeId"], "n-open");
  EXPECT_EQ(ProtocDecode("quellora.enclaveservices.rawsign.v1.SigningKeyParams",
                         call["params"].get<std::string>()),
            "keys {\n  key_id: \"\\001\\002\"\n}\n");
  QoResult stat = Dev({"vault", "stat", V + "/open/k", "--output", "json"});
  ASSERT_EQ(stat.code, 0) << stat.err;
  EXPECT_EQ(nlohmann::json::parse(stat.out)["record"]["kind"], "signing-key");

  QoResult taken = WithInput({"vault", "create", "signing-key", V + "/open/k", "--params", "-"},
                             kKeyParams);
  EXPECT_EQ(taken.code, 1);

  QoResult empty = WithInput({"vault", "create", "signing-key", V + "/open/k2", "--params", "-"},
                             "{}");
  EXPECT_EQ(empty.code, 1);
  EXPECT_THAT(empty.err, HasSubstr("\"@type\""));
  EXPECT_THAT(empty.err, HasSubstr(
      "type.googleapis.com/quellora.enclaveservices.ethereum.v2.CreateWalletParams"));
  QoResult unknown = WithInput(
      {"vault", "create", "signing-key", V + "/open/k2", "--params", "-"},
      R"({"@type": "type.googleapis.com/no.such.Params"})");
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, StartsWith("qo: reading the params: "));
  EXPECT_THAT(unknown.err, HasSubstr(". A create's params name their message with \"@type\"\n"));
  QoResult present = WithInput({"vault", "create", "signing-key", V + "/open/k2", "--params",
                                "-", "--present", V + "/demo"},
                               kKeyParams);
  EXPECT_EQ(present.code, 1);
  EXPECT_EQ(present.err, "qo: --present " + V + "/demo: want a record in the same vault\n");
}

TEST_F(VaultGenericTest, AGatedCreateApprovedAndWatched) {
  QoResult pending = WithInput(
      {"vault", "create", "signing-key", V + "/demo/k", "--params", "-", "--no-wait"}, kKeyParams);
  ASSERT_EQ(pending.code, 75) << pending.err;
  const std::string id = pending.out.substr(0, pending.out.size() - 1);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_THAT(watch.out, MatchesRegex("Created record [a-z0-9]+\\.\n"));
  QoResult ls = Dev({"vault", "ls", V + "/demo"});
  EXPECT_THAT(ls.out, HasSubstr("signing-key     " + V + "/demo/k\n"));
}

TEST_F(VaultGenericTest, UseSendsTheTargetThenThePresented) {
  ASSERT_EQ(WithInput({"vault", "create", "signing-key", V + "/open/k", "--params", "-"},
                      kKeyParams).code, 0);
  fake_.Control("POST", "/output", {{"procedure", "Release"}, {"output", "aGVsbG8="}});
  const std::string params = File("p.json", R"({"declaredName": "ext"})");
  QoResult used = Dev({"vault", "use", V + "/open/k", "quellora.crx3/sign", "--params", params,
                       "--present", V + "/open/plain", "--present", V + "/open/plain"});
  ASSERT_EQ(used.code, 0) << used.err;
  EXPECT_EQ(used.out, "aGVsbG8=\n");
  nlohmann::json base = fake_.Calls(kUse + "Release").back()["request"]["base"];
  const std::string k = base["secretRefs"][0]["id"];
  EXPECT_EQ(base["secretRefs"], (nlohmann::json{{{"id", k}}, {{"id", "n-plain"}},
                                                {{"id", "n-plain"}}}));
  EXPECT_EQ(base["function"], "quellora.crx3/sign");
  EXPECT_THAT(ProtocDecode("quellora.enclaveservices.crx3.v1.SignParams",
                           base["params"].get<std::string>()),
              HasSubstr("declared_name: \"ext\""));

  const std::string wrong = File("w.json", R"({"noSuchMember": 1})");
  QoResult bad = Dev({"vault", "use", V + "/open/k", "quellora.crx3/sign", "--params", wrong});
  EXPECT_EQ(bad.code, 1);
  EXPECT_THAT(bad.err, StartsWith("qo: reading the params as "
                                  "quellora.enclaveservices.crx3.v1.SignParams: "));
  QoResult bare = Dev({"vault", "use", V + "/open/k", "quellora.crx3/sign"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_FALSE(fake_.Calls(kUse + "Release").back()["request"]["base"].contains("params"));
}

}  // namespace
}  // namespace qo::testing
