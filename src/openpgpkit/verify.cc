#include "openpgpkit/verify.h"

#include "base/timefmt.h"
#include "openpgpkit/pgp/keyring.h"
#include "openpgpkit/pgp/packets.h"
#include "openpgpkit/pgp/signature.h"

namespace qo::openpgpkit {

namespace {

Time FromUnix(int64_t secs) { return Time(std::chrono::seconds(secs)); }

// The primary user ID by the library's rules: fewest revocations, then a
// self-signature, then the primary flag, then the newest; ties keep the
// first stored.
const pgp::Identity* PrimaryIdentity(const pgp::Entity& key) {
  const pgp::Identity* best = nullptr;
  for (const pgp::Identity& id : key.identities) {
    if (!best) {
      best = &id;
      continue;
    }
    if (id.revocations.size() != best->revocations.size()) {
      if (id.revocations.size() < best->revocations.size()) best = &id;
      continue;
    }
    if (id.self_signature.has_value() != best->self_signature.has_value()) {
      if (id.self_signature) best = &id;
      continue;
    }
    if (!id.self_signature) continue;
    if (id.self_signature->primary_user_id != best->self_signature->primary_user_id) {
      if (id.self_signature->primary_user_id) best = &id;
      continue;
    }
    if (id.self_signature->created > best->self_signature->created) best = &id;
  }
  return best;
}

Status CheckHash(uint8_t hash) {
  switch (hash) {
    case pgp::kHashSHA224:
    case pgp::kHashSHA256:
    case pgp::kHashSHA384:
    case pgp::kHashSHA512:
      return Ok();
    case 1: return Failf("the signature uses MD5, which qo does not accept");
    case pgp::kHashSHA1: return Failf("the signature uses SHA-1, which qo does not accept");
    case 3: return Failf("the signature uses RIPEMD-160, which qo does not accept");
    default: return Failf("the signature uses hash algorithm {}, which qo does not accept", hash);
  }
}

}  // namespace

Result<GoodSignature> VerifyDetached(std::string_view armored_key,
                                     std::string_view signature,
                                     std::string_view document, Time now) {
  auto ring = pgp::ReadArmoredKeyRing(armored_key);
  if (!ring) return Fail(Wrap(ring.error(), "reading the key"));
  if (ring->size() != 1) return Failf("reading the key: keyring has {} keys, want 1", ring->size());
  const pgp::Entity& key = ring->front();
  const int64_t now_secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const pgp::Identity* primary_id = PrimaryIdentity(key);

  pgp::PacketReader reader(signature);
  uint64_t first_issuer = 0;
  bool any = false;
  while (!reader.Done()) {
    auto packet = reader.Next();
    if (!packet) return Fail(Wrap(packet.error(), "reading the signature"));
    if (packet->tag != pgp::kTagSignature) continue;
    auto sig = pgp::ParseSignature(packet->body);
    if (!sig) return Fail(Wrap(sig.error(), "reading the signature"));
    if (!any) {
      first_issuer = sig->issuer_key_id;
      any = true;
    }
    // The signing key: the primary or a subkey bound for signing.
    const pgp::PublicKey* signer = nullptr;
    const pgp::Subkey* subkey = nullptr;
    if ((!sig->issuer_fingerprint.empty() || sig->issuer_key_id != 0) &&
        pgp::MayBeIssuedBy(*sig, key.primary)) {
      signer = &key.primary;
    } else {
      for (const pgp::Subkey& sub : key.subkeys) {
        if ((sig->issuer_fingerprint.empty() && sig->issuer_key_id == 0) ||
            !pgp::MayBeIssuedBy(*sig, sub.key)) {
          continue;
        }
        if (!sub.binding.key_flags || !(*sub.binding.key_flags & pgp::kKeyFlagSign)) continue;
        signer = &sub.key;
        subkey = &sub;
        break;
      }
    }
    if (!signer) continue;
    if (sig->type != pgp::kSigBinary && sig->type != pgp::kSigText) {
      return Failf("signature type 0x{:02x} is not a signature of a document", sig->type);
    }
    QO_TRY(CheckHash(sig->hash_algo));
    std::string text;
    std::string_view covered = document;
    if (sig->type == pgp::kSigText) {
      text = pgp::CanonicalText(document);
      covered = text;
    }
    QO_TRY(pgp::VerifySignature(*sig, *signer, covered, false));
    if (!key.revocations.empty() || (subkey && !subkey->revocations.empty())) {
      return Failf("the key is revoked");
    }
    // Expiry of the primary key (its primary user ID's self-signature) and
    // of the signing subkey (its binding).
    if (primary_id && primary_id->self_signature && primary_id->self_signature->key_lifetime &&
        *primary_id->self_signature->key_lifetime != 0) {
      int64_t end = int64_t{key.primary.created} + *primary_id->self_signature->key_lifetime;
      if (end <= now_secs) return Failf("the key expired on {}", FormatRFC3339(FromUnix(end)));
    }
    if (subkey && subkey->binding.key_lifetime && *subkey->binding.key_lifetime != 0) {
      int64_t end = int64_t{subkey->key.created} + *subkey->binding.key_lifetime;
      if (end <= now_secs) return Failf("the key expired on {}", FormatRFC3339(FromUnix(end)));
    }
    if (sig->sig_lifetime && *sig->sig_lifetime != 0) {
      int64_t end = int64_t{sig->created} + *sig->sig_lifetime;
      if (end <= now_secs) {
        return Failf("the signature expired on {}", FormatRFC3339(FromUnix(end)));
      }
    }
    if (sig->created < signer->created) return Failf("the signature is older than its key");
    if (sig->created > now_secs) return Failf("the signature was made after now");
    return GoodSignature{.primary_fingerprint = key.primary.fingerprint,
                         .user_id = primary_id ? primary_id->user_id : std::string(),
                         .signed_at = FromUnix(sig->created)};
  }
  if (!any) return Failf("no signature packet found");
  return Failf("the signature was made by key {:016X}, not by this key", first_issuer);
}

}  // namespace qo::openpgpkit
