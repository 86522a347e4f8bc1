// The recipient a confidential request names, against the local fake of the
// service, whose checks of the recipient device's signature and bundle are
// its own JavaScript: a device that signs names a recipient device, with
// the verification it signs itself while it holds the org trust key, or the
// stored one while the org serves bundles; a device that cannot sign names
// the bare key set and warns; the vault's organisation is asked once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/base64.h"
#include "base/io.h"
#include "engine/engine.h"
#include "engine/support/fake_account.h"
#include "engine/support/fixture.h"
#include "engine/trust/trust.h"
#include "fakeservice/support/fake_service.h"
#include "frame/logging.h"

namespace qo::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using testing::FakeService;

const std::string kVault = "7HdeF3kQm9WxLp2Z";
const std::string kAcme = "qor:test:org:acme1";
const std::string kAlice = "qor:test:user:alice";
const std::string kRelease = "/quellora.vaultuse.v1.VaultUseService/ReleaseSecret";
const std::string kProbe = "/quellora.orgtrust.v1.OrgTrustService/GetVerificationBundle";
const std::string kListOrgs = "/quellora.orgsvc.v1.OrgService/ListOrganizations";

FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// The software store, unless the test locks it.
class LockableStores final : public KeyStores {
 public:
  Result<std::shared_ptr<hwkey::Adapter>> Hardware(std::string_view) const override {
    return Fail(hwkey::Unavailable("this computer has no TPM"));
  }
  Result<std::shared_ptr<hwkey::Adapter>> Named(std::string_view name,
                                                std::string_view prefix) const override {
    if (locked) return Fail(hwkey::Unavailable("the key store is locked"));
    return SoftwareOnly()->Named(name, prefix);
  }
  mutable std::atomic<bool> locked = false;
};

class RecipientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stores_->locked = false;
    Fake().Control("POST", "/reset");
    Fake().Control("POST", "/auth", {{"check", false}});
    const json members = json::array({{{"user_id", kAlice}, {"email", "alice@example.com"}}});
    Fake().Control("POST", "/orgtrust/orgs",
                   {{"orgs", json::array({{{"id", kAcme},
                                           {"name", "Acme"},
                                           {"members", members},
                                           {"vaults", json::array({kVault})}}})}});
    Fake().Control("POST", "/orgtrust/caller", {{"user_qor", kAlice}});

    logs_ = std::make_shared<StringWriter>();
    Options o;
    o.log = logging::NewCLI(logs_, logging::Level::kDebug);
    o.key_stores = stores_;
    o.ticket_client = [](const account::Record& rec) { return PlainClient(rec); };
    f_.emplace(std::move(o));
    rec_ = f_->Linked("local", "alice", "alice@example.com");
    rec_.server_url = Fake().url();
    rec_.user_qor = kAlice;
    ASSERT_TRUE(f_->engine->book().Save(rec_));
    ASSERT_TRUE(f_->engine->book().SetDefault(rec_));
    IdentityChoice made = f_->engine->IdentityFor(rec_, true);
    ASSERT_TRUE(made.entry.identity);
    ASSERT_TRUE(f_->engine->SaveDevice(rec_.id, made.entry, true));
  }

  static Result<AccountClient> PlainClient(const account::Record& rec) {
    return testing::FakeAccountClient(Fake(), rec);
  }
  trust::Ops Ops() {
    return trust::Ops(*f_->engine, [](const account::Record& r) { return PlainClient(r); });
  }
  Result<v1::TrustStatusResponse> TrustStatusOf(bool register_device) {
    v1::TrustStatusRequest req;
    req.mutable_selector()->set_account("alice");
    req.mutable_selector()->set_env("local");
    req.set_register_(register_device);
    return Ops().TrustStatus(Context(), req);
  }

  // A release of open/plain, answered at once; its call at the fake.
  json Release(std::string* warning = nullptr) {
    v1::ReleaseSecretRequest req;
    req.set_vault_id(kVault);
    req.set_secret_id("n-plain");
    req.set_subject(kVault + "/open/plain");
    req.set_env("local");
    Result<Submitted> s = f_->engine->ReleaseSecret(Context(), req);
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return json();
    EXPECT_TRUE(s->result);
    EXPECT_EQ(s->result->secret(), R"({"value":"nothing to hide"})");
    if (warning) *warning = s->warning;
    json calls = Fake().Calls(kRelease);
    return calls.empty() ? json() : calls.back();
  }

  std::string DeviceSum() {
    auto entry = f_->engine->DeviceOf(rec_.id);
    crypto::Bytes sum = entry->identity->Sum();
    return Base64Encode(std::string(sum.begin(), sum.end()));
  }

  std::shared_ptr<LockableStores> stores_ = std::make_shared<LockableStores>();
  std::shared_ptr<StringWriter> logs_;
  std::optional<testing::EngineFixture> f_;
  account::Record rec_;
};

TEST_F(RecipientsTest, ADeviceThatSignsNamesARecipientDeviceTheServiceVerifies) {
  std::string warning = "unset";
  json call = Release(&warning);
  EXPECT_EQ(warning, "");
  const json& recipient = call["recipient"];
  EXPECT_EQ(recipient["kind"], "recipient_device");
  EXPECT_EQ(recipient["signature"], "ok") << call.dump();
  EXPECT_EQ(recipient["identity_sum"], DeviceSum());
  EXPECT_EQ(recipient["key_id"].get<std::string>().size(), 88u);  // 64 bytes
  // No trust state: no bundle, and no probe.
  EXPECT_FALSE(recipient.contains("bundle_steps")) << call.dump();
  EXPECT_TRUE(Fake().Calls(kProbe).empty());
  const json& device = call["request"]["base"]["options"]["envelopeRecipient"]["recipientDevice"];
  auto entry = f_->engine->DeviceOf(rec_.id);
  const crypto::Bytes& vertex = entry->identity->vertex();
  EXPECT_EQ(device["identity"], Base64Encode(std::string(vertex.begin(), vertex.end())));
}

TEST_F(RecipientsTest, ADeviceThatCannotSignNamesTheBareKeySet) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string warning;
  };
  const std::string kWarning = "This device's key can't sign, so the release names no device.";
  const std::vector<Case> cases = {
      {"the identity's key store is locked", [this] { stores_->locked = true; }, kWarning},
      {"no device entry", [this] { ASSERT_TRUE(f_->store->Delete("identity/" + rec_.id)); }, ""},
      {"an entry without identity",
       [this] {
         DeviceEntry none;
         none.missing = "the server named no user";
         ASSERT_TRUE(f_->engine->SaveDevice(rec_.id, none, false));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    std::string warning = "unset";
    json call = Release(&warning);
    EXPECT_EQ(warning, c.warning);
    EXPECT_EQ(call["recipient"]["kind"], "public_keyset");
    const std::string log = logs_->str();
    if (c.warning.empty()) {
      EXPECT_THAT(log, Not(HasSubstr("can't sign")));
    } else {
      EXPECT_THAT(log, HasSubstr("the device key can't sign: the release names a bare keyset"));
      EXPECT_THAT(log, HasSubstr(rec_.id));
      EXPECT_THAT(log, HasSubstr("the key store is locked"));
    }
  }
}

TEST_F(RecipientsTest, AHeldOrgTrustKeySignsTheDevicesOwnVerification) {
  v1::TrustRequestRequest req;
  req.mutable_selector()->set_account("alice");
  req.mutable_selector()->set_env("local");
  req.mutable_selector()->set_org("acme1");
  ::qo::Status followed = Ops().TrustRequest(Context(), req, [](const v1::TrustRequestResponse& ev) {
    if (ev.has_waiting()) Fake().Control("POST", "/orgtrust/answer", {{"seal", "ok"}});
    return ::qo::Status(Ok());
  });
  ASSERT_TRUE(followed) << followed.error().Text();
  const size_t probes = Fake().Calls(kProbe).size();

  json call = Release();
  const json& recipient = call["recipient"];
  EXPECT_EQ(recipient["signature"], "ok");
  EXPECT_EQ(recipient["bundle_steps"], 1);
  EXPECT_EQ(recipient["bundle"], "ok") << call.dump();
  EXPECT_EQ(recipient["bundle_user"], kAlice);
  const json& step = call["request"]["base"]["options"]["envelopeRecipient"]["recipientDevice"]
                         ["bundle"]["steps"][0];
  EXPECT_FALSE(step.contains("issuerIdentity")) << step.dump();
  // A bundle made on the device needs no probe.
  EXPECT_EQ(Fake().Calls(kProbe).size(), probes);

  // An account whose user is not the one the identity names: the device
  // does not vouch for it, and there is no stored bundle to fall back to.
  Result<AccountClient> client = PlainClient(rec_);
  ASSERT_TRUE(client);
  client->rec.user_qor = "qor:test:user:mallory";
  Result<recipient::Keys> keys = recipient::New();
  ASSERT_TRUE(keys);
  auto [to, warning] = f_->engine->EnvelopeRecipientFor(Context(), *client, *keys, kVault);
  ASSERT_TRUE(to.has_recipient_device());
  EXPECT_FALSE(to.recipient_device().has_bundle());
  EXPECT_EQ(warning, "");
}

TEST_F(RecipientsTest, AStoredBundleIsNamedWhileTheOrgServesBundles) {
  struct Case {
    std::string name;
    json fail;  // a fault of the probe, or null
    bool unimplemented;
    bool named;
  };
  const std::vector<Case> cases = {
      {"the org serves bundles", nullptr, false, true},
      {"the probe fails otherwise",
       {{"path", kProbe}, {"code", "unavailable"}, {"message", "busy"}},
       false,
       true},
      {"the org serves no bundles", nullptr, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(TrustStatusOf(true));  // registers the device
    Fake().Control("POST", "/orgtrust/bundle", {{"org", kAcme}, {"kind", "org-key"}});
    ASSERT_TRUE(TrustStatusOf(false));  // stores the bundle
    if (!c.fail.is_null()) Fake().Control("POST", "/fail", c.fail);
    if (c.unimplemented) {
      Fake().Control("POST", "/orgtrust/bundles-unimplemented", {{"mode", "connect"}});
    }
    const size_t probes = Fake().Calls(kProbe).size();

    json call = Release();
    const json& recipient = call["recipient"];
    EXPECT_EQ(recipient["signature"], "ok");
    if (c.named) {
      EXPECT_EQ(recipient["bundle_steps"], 1) << call.dump();
      EXPECT_EQ(recipient["bundle"], "ok");
    } else {
      EXPECT_FALSE(recipient.contains("bundle_steps")) << call.dump();
    }
    // The probe of the release, under its own deadline of 5 s.
    json after = Fake().Calls(kProbe);
    ASSERT_EQ(after.size(), probes + 1);
    const json& probe = after.back();
    if (!probe.contains("fault")) {
      EXPECT_EQ(probe["request"]["orgQor"], kAcme);
      EXPECT_EQ(probe["request"]["deviceIdentitySum"], DeviceSum());
    }
    ASSERT_TRUE(probe["headers"].contains("connect-timeout-ms")) << probe.dump();
    int ms = std::stoi(probe["headers"]["connect-timeout-ms"][0].get<std::string>());
    EXPECT_LE(ms, 5000);
    EXPECT_GT(ms, 4000);
  }
}

TEST_F(RecipientsTest, TheVaultsOrgIsAskedOnceAndAnUnheldVaultEachTime) {
  Result<AccountClient> client = PlainClient(rec_);
  ASSERT_TRUE(client);
  Result<recipient::Keys> keys = recipient::New();
  ASSERT_TRUE(keys);
  auto recipient_for = [&](const std::string& vault) {
    auto [to, warning] = f_->engine->EnvelopeRecipientFor(Context(), *client, *keys, vault);
    EXPECT_TRUE(to.has_recipient_device()) << vault;
    EXPECT_FALSE(to.recipient_device().has_bundle()) << vault;
    EXPECT_EQ(warning, "") << vault;
  };
  recipient_for(kVault);
  recipient_for(kVault);
  EXPECT_EQ(Fake().Calls(kListOrgs).size(), 1u);

  // No answer is kept: each request asks again.
  recipient_for("UnheldVault00000");
  const size_t once = Fake().Calls(kListOrgs).size() - 1;
  EXPECT_GT(once, 0u);
  recipient_for("UnheldVault00000");
  EXPECT_EQ(Fake().Calls(kListOrgs).size(), 1 + 2 * once);
  EXPECT_THAT(logs_->str(), HasSubstr("no org for the release's vault: it names no bundle"));
  EXPECT_THAT(logs_->str(), HasSubstr("UnheldVault00000"));
}

}  // namespace
}  // namespace qo::engine
