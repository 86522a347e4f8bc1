// Device identity entries: which identity a sign-in keeps, makes or
// replaces, the stored entry, the key stores it names, and why a device
// key cannot sign.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/engine.h"
#include "engine/support/fixture.h"
#include "signin/hwkey/software.h"

namespace qo::engine {
namespace {

using ::testing::HasSubstr;
using testing::EngineFixture;

// A hardware store stand-in: software keys under the name "TPM", counting
// deletes, failing on demand.
class FakeTPM final : public hwkey::Adapter {
 public:
  Status Delete(crypto::ByteView) override {
    ++deletes;
    if (delete_fails) return Failf("the TPM refuses to delete");
    return Ok();
  }
  Result<std::shared_ptr<hwkey::Key>> Generate() override {
    if (generate_fails) return Failf("the TPM is out of key slots");
    return soft_.Generate();
  }
  Result<std::shared_ptr<hwkey::Key>> Load(
      crypto::ByteView handle, const keys::EcdsaPublicKey* expected) override {
    return soft_.Load(handle, expected);
  }
  std::string Name() const override { return "TPM"; }

  int deletes = 0;
  bool delete_fails = false;
  bool generate_fails = false;

 private:
  hwkey::software::Adapter soft_;
};

class FakeStores final : public KeyStores {
 public:
  Result<std::shared_ptr<hwkey::Adapter>> Hardware(
      std::string_view prefix) const override {
    EXPECT_EQ(prefix, "com.quellora.qo.identity");
    if (!hardware) return Fail(hwkey::Unavailable("this computer has no TPM"));
    return std::shared_ptr<hwkey::Adapter>(tpm);
  }
  Result<std::shared_ptr<hwkey::Adapter>> Named(
      std::string_view name, std::string_view prefix) const override {
    EXPECT_EQ(prefix, "com.quellora.qo.identity");
    if (name == "TPM") return std::shared_ptr<hwkey::Adapter>(tpm);
    return SoftwareOnly()->Named(name, prefix);
  }
  bool hardware = true;
  std::shared_ptr<FakeTPM> tpm = std::make_shared<FakeTPM>();
};

struct DeviceFixture {
  explicit DeviceFixture(std::shared_ptr<const KeyStores> stores = nullptr)
      : logs(std::make_shared<StringWriter>()),
        f([&] {
          Options o;
          o.key_stores = std::move(stores);
          o.log = logging::NewCLI(logs, logging::Level::kDebug);
          return o;
        }()) {}

  account::Record Record(std::string env, std::string user_qor) {
    account::Record r = f.Linked(std::move(env), "dev");
    r.user_qor = std::move(user_qor);
    return r;
  }
  // Saves the choice as the sign-in does.
  void Save(const account::Record& r, const IdentityChoice& c) {
    ASSERT_TRUE(f.engine->SaveDevice(r.id, c.entry, c.made.has_value()));
  }
  DeviceEntry Entry(const account::Record& r) {
    Result<DeviceEntry> entry = f.engine->DeviceOf(r.id);
    EXPECT_TRUE(entry) << entry.error().Text();
    return entry ? *entry : DeviceEntry{};
  }

  std::shared_ptr<StringWriter> logs;
  EngineFixture f;
};

TEST(EngineDevice, SoftwareOnlyStores) {
  auto stores = SoftwareOnly();
  auto hardware = stores->Hardware("com.quellora.qo.identity");
  ASSERT_FALSE(hardware);
  EXPECT_TRUE(Is(hardware.error(), hwkey::kErrUnavailable));
  EXPECT_EQ(hardware.error().Text(),
            "no hardware key store: the engine has no hardware key store");
  auto tpm = stores->Named("TPM", "com.quellora.qo.identity");
  ASSERT_FALSE(tpm);
  EXPECT_TRUE(Is(tpm.error(), hwkey::kErrUnavailable));
  EXPECT_EQ(tpm.error().Text(),
            "no hardware key store: the engine knows no key store named "
            "\"TPM\"");
  auto soft = stores->Named("software key", "com.quellora.qo.dpop");
  ASSERT_TRUE(soft);
  EXPECT_EQ((*soft)->Name(), "software key");
}

TEST(EngineDevice, IdentityForFirstSignIn) {
  struct Case {
    std::string env, user_qor;
    bool software_key;
    std::string store;    // where the identity is made; "" for none
    std::string missing;  // the reason otherwise
    std::string log;
  } cases[] = {
      {"prod", "qor:user:a", false, "", "the engine has no hardware key store",
       "no device identity for the account"},
      {"prod", "qor:user:a", true, "software key", "", ""},
      {"local", "qor:user:a", false, "software key", "", ""},
      {"prod", "", true, "", "the server named no user for the sign-in", ""},
      {"local", "", false, "", "the server named no user for the sign-in", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.user_qor);
    DeviceFixture d;
    account::Record r = d.Record(c.env, c.user_qor);
    IdentityChoice choice = d.f.engine->IdentityFor(r, c.software_key);
    EXPECT_FALSE(choice.replaced);
    EXPECT_EQ(choice.entry.missing, c.missing);
    if (c.store.empty()) {
      EXPECT_FALSE(choice.made);
      EXPECT_FALSE(choice.entry.identity);
    } else {
      ASSERT_TRUE(choice.made);
      ASSERT_TRUE(choice.entry.identity);
      EXPECT_EQ(choice.made->adapter(), c.store);
      EXPECT_EQ(IdentityUser(*choice.made), c.user_qor);
      EXPECT_EQ(choice.entry.identity->vertex(), choice.made->vertex());
    }
    if (!c.log.empty()) {
      EXPECT_THAT(d.logs->str(), HasSubstr(c.log));
    }
    // The stored entry reads back the same.
    d.Save(r, choice);
    DeviceEntry back = d.Entry(r);
    EXPECT_EQ(back.missing, c.missing);
    EXPECT_EQ(back.identity.has_value(), !c.store.empty());
    std::string json = d.f.store->Peek("identity/" + r.id)->dump();
    EXPECT_EQ(json.find("\"missing\"") != std::string::npos,
              !c.missing.empty());
    EXPECT_EQ(json.find("\"identity\"") != std::string::npos,
              !c.store.empty());
  }
}

TEST(EngineDevice, HardwareStoreAndItsFailure) {
  struct Case {
    bool generate_fails, software_key;
    std::string store, missing, log;
  } cases[] = {
      {false, false, "TPM", "", ""},
      {true, true, "software key", "",
       "the hardware could not make the device identity, so it goes in "
       "software"},
      {true, false, "", "making the device key in the TPM: the TPM is out of key slots",
       "making the device identity failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    auto stores = std::make_shared<FakeStores>();
    stores->tpm->generate_fails = c.generate_fails;
    DeviceFixture d(stores);
    account::Record r = d.Record("prod", "qor:user:a");
    IdentityChoice choice = d.f.engine->IdentityFor(r, c.software_key);
    EXPECT_EQ(choice.entry.missing, c.missing);
    EXPECT_EQ(choice.made ? choice.made->adapter() : "", c.store);
    if (!c.log.empty()) {
      EXPECT_THAT(d.logs->str(), HasSubstr(c.log));
    }
  }
}

TEST(EngineDevice, LaterSignIns) {
  auto stores = std::make_shared<FakeStores>();
  DeviceFixture d(stores);
  account::Record r = d.Record("prod", "qor:user:a");
  IdentityChoice first = d.f.engine->IdentityFor(r, false);
  ASSERT_TRUE(first.made);
  d.Save(r, first);
  ASSERT_TRUE(d.f.store->Put("orgtrust/" + r.id, Json::object()));

  // The same user keeps the identity, its key and the trust state.
  IdentityChoice again = d.f.engine->IdentityFor(r, false);
  EXPECT_FALSE(again.made);
  EXPECT_FALSE(again.replaced);
  ASSERT_TRUE(again.entry.identity);
  EXPECT_EQ(again.entry.identity->vertex(), first.made->vertex());
  d.Save(r, again);
  EXPECT_TRUE(d.f.store->Has("orgtrust/" + r.id));
  EXPECT_EQ(stores->tpm->deletes, 0);

  // Another user gets a new identity; the old trust state goes with the
  // save and the old key once the sign-in drops it.
  r.user_qor = "qor:user:b";
  IdentityChoice other = d.f.engine->IdentityFor(r, false);
  ASSERT_TRUE(other.made);
  ASSERT_TRUE(other.replaced);
  EXPECT_EQ(other.replaced->vertex(), first.made->vertex());
  EXPECT_EQ(IdentityUser(*other.made), "qor:user:b");
  EXPECT_THAT(d.logs->str(),
              HasSubstr("a device identity of another user is replaced"));
  d.Save(r, other);
  EXPECT_FALSE(d.f.store->Has("orgtrust/" + r.id));
  d.f.engine->DropIdentityKey(&*other.replaced, r.id);
  EXPECT_EQ(stores->tpm->deletes, 1);

  // A sign-in that names no user replaces the identity with the reason.
  r.user_qor = "";
  IdentityChoice none = d.f.engine->IdentityFor(r, true);
  EXPECT_FALSE(none.made);
  ASSERT_TRUE(none.replaced);
  EXPECT_EQ(none.replaced->vertex(), other.made->vertex());
  EXPECT_EQ(none.entry.missing, "the server named no user for the sign-in");
}

TEST(EngineDevice, UnreadableEntryIsReplaced) {
  DeviceFixture d;
  account::Record r = d.Record("local", "qor:user:a");
  d.f.store->FailGet("identity/" + r.id, "the disk is gone");
  IdentityChoice choice = d.f.engine->IdentityFor(r, false);
  EXPECT_TRUE(choice.made);
  EXPECT_FALSE(choice.replaced);
  EXPECT_THAT(d.logs->str(),
              HasSubstr("an unreadable device identity is replaced"));

  d.f.store->FailGet("identity/" + r.id, "the disk is gone");
  Result<DeviceEntry> entry = d.f.engine->DeviceOf(r.id);
  ASSERT_FALSE(entry);
  EXPECT_THAT(entry.error().Text(),
              HasSubstr("reading the device identity: "));
  ASSERT_TRUE(d.f.store->Put("identity/" + r.id, Json::array()));
  EXPECT_FALSE(d.f.engine->DeviceOf(r.id));
}

TEST(EngineDevice, NeverSignedInAndDrop) {
  auto stores = std::make_shared<FakeStores>();
  DeviceFixture d(stores);
  account::Record r = d.Record("prod", "qor:user:a");
  DeviceEntry empty = d.Entry(r);
  EXPECT_FALSE(empty.identity);
  EXPECT_EQ(empty.missing, "");
  EXPECT_TRUE(d.f.engine->DropDevice(r.id));
  EXPECT_EQ(stores->tpm->deletes, 0);

  d.Save(r, d.f.engine->IdentityFor(r, false));
  ASSERT_TRUE(d.f.store->Put("orgtrust/" + r.id, Json::object()));
  stores->tpm->delete_fails = true;
  // A key the store will not delete is logged; the entries still go.
  EXPECT_TRUE(d.f.engine->DropDevice(r.id));
  EXPECT_EQ(stores->tpm->deletes, 1);
  EXPECT_THAT(d.logs->str(), HasSubstr("deleting a device identity key failed"));
  EXPECT_FALSE(d.f.store->Has("identity/" + r.id));
  EXPECT_FALSE(d.f.store->Has("orgtrust/" + r.id));
  d.f.engine->DropIdentityKey(nullptr, r.id);
  EXPECT_EQ(stores->tpm->deletes, 1);
}

TEST(EngineDevice, DeviceKeyErrorInTheAccountListing) {
  // An identity made in the "TPM" and read back by an engine whose key
  // stores have none.
  auto stores = std::make_shared<FakeStores>();
  DeviceFixture maker(stores);
  account::Record r = maker.Record("prod", "qor:user:a");
  IdentityChoice tpm = maker.f.engine->IdentityFor(r, false);
  ASSERT_TRUE(tpm.made);
  Json tpm_entry = *ToJSON(tpm.entry);

  DeviceFixture d;
  ASSERT_TRUE(d.f.engine->book().Save(r));
  auto listed = [&]() -> std::string {
    Result<std::vector<v1::Account>> accounts = d.f.engine->Accounts();
    EXPECT_TRUE(accounts) << accounts.error().Text();
    if (!accounts || accounts->size() != 1) return "?";
    return (*accounts)[0].device_key_error();
  };
  EXPECT_EQ(listed(), "");  // no identity
  ASSERT_TRUE(d.f.store->Put("identity/" + r.id, tpm_entry));
  EXPECT_EQ(listed(), "the engine knows no key store named \"TPM\"");
  EXPECT_EQ(d.f.engine->Proto(r, false).device_key_error(), "");

  ASSERT_TRUE(d.f.store->Delete("identity/" + r.id));
  d.Save(r, d.f.engine->IdentityFor(r, true));  // software: it signs
  DeviceEntry entry = d.Entry(r);
  ASSERT_TRUE(entry.identity);
  EXPECT_EQ(entry.identity->adapter(), "software key");
  EXPECT_EQ(listed(), "");
  Result<devicekey::DeviceSigner> signer = d.f.engine->IdentitySigner(entry);
  ASSERT_TRUE(signer) << signer.error().Text();
  EXPECT_FALSE(d.f.engine->IdentitySigner(DeviceEntry{}));

  d.f.store->FailGet("identity/" + r.id, "the disk is gone");
  EXPECT_THAT(listed(), HasSubstr("reading the device identity: "));
}

}  // namespace
}  // namespace qo::engine
