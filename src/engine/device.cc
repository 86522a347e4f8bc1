// Device identity entries: per account, the device identity or the reason
// the account has none; the key stores the identities live in.

#include <fmt/format.h>

#include "base/strings.h"
#include "engine/engine.h"
#include "keys/orgtrust/verification.h"
#include "signin/hwkey/software.h"

namespace qo::engine {
namespace {

// For the account id "a1" the key is "identity/a1". Reading, saving and dropping all build it
// here, so a change of the prefix would orphan entries already stored.
std::string IdentityEntry(std::string_view id) {
  return "identity/" + std::string(id);
}
// The org trust state sits under the same account id, as in "orgtrust/a1", so it can be deleted
// without reading the identity first.
std::string TrustEntry(std::string_view id) {
  return "orgtrust/" + std::string(id);
}

constexpr std::string_view kNoUser = "the server named no user for the sign-in";

// The environment whose device identities may always be in software.
constexpr std::string_view kLocalEnv = "local";

class SoftwareOnlyStores final : public KeyStores {
 public:
  Result<std::shared_ptr<hwkey::Adapter>> Hardware(
      std::string_view) const override {
    return Fail(hwkey::Unavailable("the engine has no hardware key store"));
  }
  Result<std::shared_ptr<hwkey::Adapter>> Named(
      std::string_view name, std::string_view) const override {
    if (name == hwkey::software::kName) {
      return std::shared_ptr<hwkey::Adapter>(
          std::make_shared<hwkey::software::Adapter>());
    }
    return Fail(hwkey::Unavailable(
        fmt::format("the engine knows no key store named {}", Quote(name))));
  }
};

}  // namespace

// The static is initialised once, even with several threads calling, and keeps its own reference
// until the process ends. The stores hold no state, so every engine without key stores of its own
// can share them.
std::shared_ptr<const KeyStores> SoftwareOnly() {
  static const std::shared_ptr<const KeyStores> stores =
      std::make_shared<SoftwareOnlyStores>();
  return stores;
}

// Absent parts are left out, so an entry with neither an identity nor a reason becomes {}, which
// DeviceEntryFromJSON reads back as an empty entry.
Result<Json> ToJSON(const DeviceEntry& entry) {
  Json out = Json::object();
  if (entry.identity) {
    QO_ASSIGN_OR_RETURN(out["identity"], entry.identity->ToClassic());
  }
  if (!entry.missing.empty()) out["missing"] = entry.missing;
  return out;
}

// A null member counts as an absent one: {"identity": null} gives an empty entry. A member of the
// wrong type fails the whole read rather than being dropped.
Result<DeviceEntry> DeviceEntryFromJSON(const Json& json) {
  if (!json.is_object()) return Failf("the device entry is not a JSON object");
  DeviceEntry entry;
  if (auto id = json.find("identity"); id != json.end() && !id->is_null()) {
    devicekey::Identity identity;
    QO_TRY(identity.FromClassic(*id));
    entry.identity = std::move(identity);
  }
  if (auto missing = json.find("missing");
      missing != json.end() && !missing->is_null()) {
    if (!missing->is_string()) return Failf("the device entry's reason is not text");
    entry.missing = missing->get<std::string>();
  }
  return entry;
}

// A failed check gives "", the same value as a record without a user, so a caller comparing the
// two must rule out the empty user itself, as IdentityFor does.
std::string IdentityUser(const devicekey::Identity& identity) {
  ::quellora::orgtrust::v1::DeviceIdentity device = identity.DeviceIdentity();
  Result<orgtrust::CheckedIdentity> checked =
      orgtrust::CheckDeviceIdentity(&device);
  if (!checked) return "";
  return checked->user_id;
}

const KeyStores& Engine::Keys() const {
  if (opts_.key_stores) return *opts_.key_stores;
  // The shared_ptr returned here is a temporary, but the reference outlives it because the static
  // in SoftwareOnly() still owns the stores.
  return *SoftwareOnly();
}

Result<DeviceEntry> Engine::DeviceOf(std::string_view account_id) const {
  Result<Json> stored = opts_.store->Get(IdentityEntry(account_id));
  if (!stored) {
    // Only a missing entry reads as empty. Other store failures are returned, so that a store that
    // cannot be read is not taken for an account without an identity.
    if (opts_.store->NotFound(stored.error())) return DeviceEntry{};
    return Fail(Wrap(std::move(stored).error(), "reading the device identity"));
  }
  Result<DeviceEntry> entry = DeviceEntryFromJSON(*stored);
  if (!entry) {
    return Fail(Wrap(std::move(entry).error(), "reading the device identity"));
  }
  return entry;
}

// Nothing is written to the protected store here. The choice goes back to the caller, and the
// account keeps its old entry until SaveDevice runs.
IdentityChoice Engine::IdentityFor(const account::Record& record,
                                   bool software_allowed) {
  IdentityChoice choice;
  Result<DeviceEntry> old = DeviceOf(record.id);
  if (!old) {
    // An unreadable entry gives no identity to put in `replaced`, so the caller learns of no old
    // key to delete.
    log().Warn("an unreadable device identity is replaced",
               {{"account_id", record.id}, {"error", old.error()}});
  } else if (old->identity) {
    // Without the test for an empty user, an identity that fails its check would match a record
    // that names no user, since both sides would be "".
    if (IdentityUser(*old->identity) == record.user_qor &&
        !record.user_qor.empty()) {
      choice.entry = *std::move(old);
      return choice;
    }
    log().Warn("a device identity of another user is replaced",
               {{"account_id", record.id}});
    // This is set before a new identity is known to work, so `replaced` is filled even when the
    // entry ends up with only a reason.
    choice.replaced = std::move(old->identity);
  }

  std::string reason(kNoUser);
  if (record.user_qor.empty()) {
    choice.entry.missing = std::move(reason);
    return choice;
  }
  bool software = software_allowed || record.env == kLocalEnv;
  Result<std::shared_ptr<hwkey::Adapter>> store =
      devicekey::StoreFor(Keys(), software);
  if (!store) {
    log().Info("no device identity for the account",
               {{"account_id", record.id}, {"error", store.error()}});
    choice.entry.missing = UnavailableCause(store.error());
    return choice;
  }
  Result<devicekey::Identity> made =
      devicekey::Identity::New(**store, record.user_qor, Now());
  // This retry is for a hardware store that opened but could not make the key. It needs permission
  // for software, and is skipped when the software store itself was the one that failed.
  if (!made && software && (*store)->Name() != hwkey::software::kName) {
    log().Warn(
        "the hardware could not make the device identity, so it goes in "
        "software",
        {{"account_id", record.id}, {"error", made.error()}});
    // The adapter may go at the end of this block: IdentitySigner opens the store again by the
    // adapter name the identity carries.
    hwkey::software::Adapter soft;
    made = devicekey::Identity::New(soft, record.user_qor, Now());
  }
  if (!made) {
    log().Warn("making the device identity failed",
               {{"account_id", record.id}, {"error", made.error()}});
    choice.entry.missing = UnavailableCause(made.error());
    return choice;
  }
  // The entry and `made` describe the same key, so deleting the key of one makes the other
  // useless.
  choice.entry.identity = *made;
  choice.made = *std::move(made);
  return choice;
}

// The lock covers both writes, so that no holder of the trust lock sees the new identity beside
// the old one's trust state. The Put comes first: if it fails, the old identity and its trust
// state both stay.
Status Engine::SaveDevice(std::string_view account_id,
                          const DeviceEntry& entry, bool identity_made) {
  std::shared_ptr<Mutex> trust = TrustLock(account_id);
  std::lock_guard lock(*trust);
  QO_ASSIGN_OR_RETURN(Json json, ToJSON(entry));
  QO_TRY(opts_.store->Put(IdentityEntry(account_id), json));
  if (identity_made) return opts_.store->Delete(TrustEntry(account_id));
  return Ok();
}

void Engine::DropIdentityKey(const devicekey::Identity* identity,
                             std::string_view account_id) {
  if (identity == nullptr) return;
  Status deleted = identity->DeleteKey(Keys());
  if (!deleted) {
    log().Warn("deleting a device identity key failed",
               {{"account_id", account_id}, {"error", deleted.error()}});
  }
}

// This takes no lock itself, because DropDevice calls it with the trust lock held. An entry that
// cannot be read names no key, so nothing is deleted then.
void Engine::DropIdentityKeyOf(std::string_view account_id) {
  Result<DeviceEntry> entry = DeviceOf(account_id);
  if (!entry || !entry->identity) return;
  DropIdentityKey(&*entry->identity, account_id);
}

Status Engine::DropDevice(std::string_view account_id) {
  std::shared_ptr<Mutex> trust = TrustLock(account_id);
  std::lock_guard lock(*trust);
  // The key goes before the entry because the entry is what names the key and its store. A failed
  // key deletion is only logged, and the entries are still removed.
  DropIdentityKeyOf(account_id);
  QO_TRY(opts_.store->Delete(IdentityEntry(account_id)));
  return opts_.store->Delete(TrustEntry(account_id));
}

Result<devicekey::DeviceSigner> Engine::IdentitySigner(
    const DeviceEntry& entry) const {
  if (!entry.identity) return Failf("the account has no device identity");
  QO_ASSIGN_OR_RETURN(
      std::shared_ptr<hwkey::Adapter> store,
      Keys().Named(entry.identity->adapter(), devicekey::kIdentityPrefix));
  return entry.identity->Signer(*store);
}

// This opens the signer but signs nothing. A failed read of the entry returns its full text, while
// a failed open is cut down to its cause.
std::string Engine::DeviceKeyError(std::string_view account_id) const {
  Result<DeviceEntry> entry = DeviceOf(account_id);
  if (!entry) return entry.error().Text();
  if (!entry->identity) return "";
  Result<devicekey::DeviceSigner> signer = IdentitySigner(*entry);
  if (!signer) return UnavailableCause(signer.error());
  // The key was opened only for this test, and an error from closing it says nothing about whether
  // it can sign.
  if (signer->key) (void)signer->key->Close();
  return "";
}

}  // namespace qo::engine
