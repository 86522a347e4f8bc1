// The recipient that qo vault secret get names for its result, end to end
// against the local fake, whose checks are its own JavaScript: the device
// identity signs the one-use key set as a recipient device; a verification
// stored for the org rides with it while the org still serves bundles (the
// probe under 5 s); the vault's organisation is looked up once per daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/qo_run.h"

namespace qo::testing {
namespace {

using json = nlohmann::json;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kOrg = "qor:d:org:o7";
const std::string kRelease = "/quellora.vaultuse.v1.VaultUseService/ReleaseSecret";
const std::string kProbe = "/quellora.orgtrust.v1.OrgTrustService/GetVerificationBundle";
const std::string kListOrgs = "/quellora.orgsvc.v1.OrgService/ListOrganizations";

class RecipientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) {
      return Dev(std::move(args));
    });
  }
  void TearDown() override { (void)Dev({"daemon", "stop"}); }

  void Login() {
    QoResult login = Dev({"auth", "login", "--device-code"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
  QoResult Dev(std::vector<std::string> args) {
    return RunQoDevelop(args, {{"HOME", home_.path()},
                               {"USER", "dev"},
                               {"QO_STATE_DIR", state_.path()}});
  }
  // qo vault secret get of open/plain, released at once; its call.
  json Release() {
    QoResult r = Dev({"vault", "secret", "get", std::string(kVault) + "/open/plain"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"value\":\"nothing to hide\"}\n");
    EXPECT_EQ(r.err, "");
    json calls = fake_.Calls(kRelease);
    return calls.empty() ? json() : calls.back();
  }

  FakeService fake_;
  TempDir home_;
  TempDir state_;
};

TEST_F(RecipientTest, AnImmediateReleaseNamesASignedRecipientDevice) {
  Login();
  json call = Release();
  const json& named = call["request"]["base"]["options"]["envelopeRecipient"];
  ASSERT_TRUE(named.contains("recipientDevice")) << call.dump();
  EXPECT_FALSE(named.contains("publicKeyset"));
  const json& device = named["recipientDevice"];
  EXPECT_FALSE(device["identity"].get<std::string>().empty());
  EXPECT_TRUE(device.contains("recipientHkswdkSignature"));
  // The fake verified the signature against the identity's key set.
  EXPECT_EQ(call["recipient"]["kind"], "recipient_device");
  EXPECT_EQ(call["recipient"]["signature"], "ok");
  EXPECT_FALSE(call["recipient"]["identity_sum"].get<std::string>().empty());
  EXPECT_FALSE(call["recipient"].contains("bundle_steps"));
}

TEST_F(RecipientTest, AStoredVerificationRidesWithTheReleaseAfterTheProbe) {
  // Acme gets an org trust key before the sign-in registers the device.
  const json members = json::array({{{"user_id", "qor:d:usr:u1"}, {"email", "dev@example.test"}},
                                    {{"user_id", "qor:d:usr:u2"}, {"email", "ops@example.test"}}});
  fake_.Control("POST", "/orgtrust/org",
                {{"id", kOrg},
                 {"name", "Acme"},
                 {"members", members},
                 {"vaults", json::array({kVault})}});
  Login();
  fake_.Control("POST", "/orgtrust/bundle", {{"org", kOrg}, {"kind", "org-key"}});
  QoResult status = Dev({"trust", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  const size_t probes = fake_.Calls(kProbe).size();

  json call = Release();
  EXPECT_EQ(call["recipient"]["signature"], "ok");
  EXPECT_EQ(call["recipient"]["bundle_steps"], 1) << call.dump();
  EXPECT_EQ(call["recipient"]["bundle"], "ok");
  EXPECT_EQ(call["recipient"]["bundle_user"], "qor:d:usr:u1");
  json after = fake_.Calls(kProbe);
  ASSERT_EQ(after.size(), probes + 1);
  const json& probe = after.back();
  EXPECT_EQ(probe["request"]["orgQor"], kOrg);
  EXPECT_EQ(probe["request"]["deviceIdentitySum"], call["recipient"]["identity_sum"]);
  ASSERT_TRUE(probe["headers"].contains("connect-timeout-ms")) << probe.dump();
  const int ms = std::stoi(probe["headers"]["connect-timeout-ms"][0].get<std::string>());
  EXPECT_LE(ms, 5000);
  EXPECT_GT(ms, 4000);
}

TEST_F(RecipientTest, TwoReleasesFromOneVaultListTheOrganisationsOnce) {
  Login();
  const size_t before = fake_.Calls(kListOrgs).size();
  Release();
  Release();
  EXPECT_EQ(fake_.Calls(kListOrgs).size(), before + 1);
}

}  // namespace
}  // namespace qo::testing
