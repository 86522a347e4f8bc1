// The recipient that a confidential request names for its result: the
// public half of the request's one-use exchange keys, signed by the device
// identity as a recipient device when it can sign, with the verification
// that chains the device to the vault's organisation where there is one.

#include "engine/engine.h"
#include "engine/trust/state.h"
#include "engine/trust/trust.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/orgtrust/bundle.h"
#include "keys/orgtrust/reception.h"
#include "keys/orgtrust/verification.h"
#include "orgtrustclient/client.h"
#include "vault/vault.h"

namespace qo::engine {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;
namespace otv1 = ::quellora::orgtrust::v1;

constexpr std::string_view kCannotSign =
    "This device's key can't sign, so the release names no device.";

// The account's stored org trust entry for the org, read under the
// account's trust lock; none when there is none or the state does not read.
std::optional<trust::Entry> StoredEntry(Engine& engine,
                                        std::string_view account_id,
                                        const std::string& org) {
  std::shared_ptr<Mutex> lock = engine.TrustLock(account_id);
  Result<trust::Entries> entries = [&] {
    std::lock_guard guard(*lock);
    return trust::State(engine).Read(account_id);
  }();
  if (!entries) return std::nullopt;
  auto it = entries->find(org);
  if (it == entries->end()) return std::nullopt;
  return std::move(it->second);
}

std::string AsString(const crypto::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::pair<vuv1::EnvelopeRecipient, std::string> Engine::EnvelopeRecipientFor(
    const Context& ctx, const AccountClient& client, const recipient::Keys& keys,
    std::string_view vault_id) {
  vuv1::EnvelopeRecipient to;
  std::string warning;
  Result<DeviceEntry> entry = DeviceOf(client.rec.id);
  if (entry && entry->identity) {
    Result<otv1::RecipientDevice> device = SignRecipient(*entry, keys);
    if (device) {
      std::optional<otv1::VerificationBundle> bundle =
          BundleFor(ctx, client, *entry->identity, vault_id);
      if (bundle) *device->mutable_bundle() = std::move(*bundle);
      *to.mutable_recipient_device() = std::move(*device);
      return {std::move(to), ""};
    }
    log().Warn("the device key can't sign: the release names a bare keyset",
               {{"account_id", client.rec.id},
                {"error", device.error().Text()}});
    warning = std::string(kCannotSign);
  }
  *to.mutable_public_keyset() = keys.public_set;
  return {std::move(to), std::move(warning)};
}

Result<otv1::RecipientDevice> Engine::SignRecipient(
    const DeviceEntry& entry, const recipient::Keys& keys) const {
  QO_ASSIGN_OR_RETURN(devicekey::DeviceSigner signer, IdentitySigner(entry));
  Result<otv1::RecipientDevice> device = orgtrust::SignRecipientDevice(
      entry.identity->vertex(), signer.signer, &keys.public_set);
  if (signer.key) (void)signer.key->Close();
  return device;
}

std::optional<otv1::VerificationBundle> Engine::BundleFor(
    const Context& ctx, const AccountClient& client,
    const devicekey::Identity& identity, std::string_view vault_id) {
  Result<std::string> org = VaultOrg(ctx, client, vault_id);
  if (!org) {
    log().Debug("no org for the release's vault: it names no bundle",
                {{"vault_id", vault_id}, {"error", org.error().Text()}});
    return std::nullopt;
  }
  std::optional<trust::Entry> entry = StoredEntry(*this, client.rec.id, *org);
  if (!entry) return std::nullopt;
  const std::string sum = AsString(identity.Sum());
  std::optional<trust::HeldKey> held = trust::HeldKeyOf(*entry, sum);
  if (held && IdentityUser(identity) == client.rec.user_qor) {
    orgtrust::Claims claims{identity.Sum(), client.rec.user_qor};
    Result<orgtrust::dgv1::DelegationEdge> own =
        orgtrust::BuildOrgTrustVerification(held->anchor, held->key, claims,
                                            Now());
    if (!own) {
      log().Warn("signing this device's own verification failed: the release "
                 "names none",
                 {{"account_id", client.rec.id}, {"error", own.error().Text()}});
      return std::nullopt;
    }
    return orgtrust::RecipientBundle(*own);
  }
  std::optional<otv1::VerificationBundle> stored =
      trust::StoredBundle(*entry, sum, client.rec.user_qor);
  if (!stored || !ServesBundles(ctx, client, *org, sum)) return std::nullopt;
  return stored;
}

bool Engine::ServesBundles(const Context& ctx, const AccountClient& client,
                           const std::string& org, const std::string& sum) {
  Result<std::unique_ptr<orgtrustclient::OrgTrustServiceClient>> trust =
      orgtrustclient::OrgTrustServiceClient::New(client.http,
                                                 client.rec.server_url);
  // A client that cannot be built asked nothing: only the service's own
  // "unimplemented" says that it serves no bundles.
  if (!trust) return true;
  return orgtrustclient::ServesBundles(ctx, **trust, org,
                                       hybridkeyset::View(sum));
}

Result<std::string> Engine::VaultOrg(const Context& ctx,
                                     const AccountClient& client,
                                     std::string_view vault_id) {
  const std::string key = client.rec.id + "/" + std::string(vault_id);
  {
    std::lock_guard lock(mu_);
    auto it = vault_orgs_.find(key);
    if (it != vault_orgs_.end()) return it->second;
  }
  vault::Browser browser = vault::NewBrowser(client.http, client.rec.server_url);
  QO_ASSIGN_OR_RETURN(std::string org, browser.OrgOf(ctx, vault_id));
  std::lock_guard lock(mu_);
  vault_orgs_[key] = org;
  return org;
}

}  // namespace qo::engine
