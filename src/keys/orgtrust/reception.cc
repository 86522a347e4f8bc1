/*
 * Builds, signs and checks offers of exchange key sets, one kind for a recipient device and one
 * for a single reception bound to an org. Signing and checking call the same message builder, so a
 * change to a label or to the order of the parts invalidates signatures already made. The
 * signatures cover the key set's header and not its detached keys, which is why the check also
 * compares those keys with the header's hashes.
 */
#include "keys/orgtrust/reception.h"

#include <openssl/crypto.h>

#include "keys/hybridkeyset/keyset.h"

namespace qo::orgtrust {

namespace {

using hybridkeyset::View;

// Views the characters without copying them, so the result must not outlive the string.
ByteView Bv(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void Append(Bytes& out, ByteView part) {
  out.insert(out.end(), part.begin(), part.end());
}

// A null key set gives an empty view, so the message builders accept null and then produce a
// message without header bytes.
ByteView HeaderBytes(const hksv1::HybridKeySetWithDetachedKeys* keyset) {
  return keyset ? View(keyset->hybrid_key_set()) : ByteView();
}

}  // namespace

// A part of 300 bytes is preceded by 00 00 01 2c. The prefix fixes where the part ends, so bytes
// cannot move between it and what follows without changing the message.
void AppendPart(Bytes& out, ByteView part) {
  const uint32_t n = static_cast<uint32_t>(part.size());
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  Append(out, part);
}

Bytes RecipientKeysetMessage(const hksv1::HybridKeySetWithDetachedKeys* keyset) {
  Bytes out;
  Append(out, Bv(kRecipientKeysetLabel));
  Append(out, HeaderBytes(keyset));
  return out;
}

Bytes EphemeralReceptionKeysetMessage(
    const hksv1::HybridKeySetWithDetachedKeys* keyset, std::string_view org_uri) {
  Bytes out;
  Append(out, Bv(kReceptionKeysetLabel));
  // The org URI varies in length and so carries its length; the header comes last and needs none.
  AppendPart(out, Bv(org_uri));
  Append(out, HeaderBytes(keyset));
  return out;
}

Result<otv1::RecipientDevice> SignRecipientDevice(
    ByteView identity, const hybridkeyset::Signer& signer,
    const hksv1::HybridKeySetWithDetachedKeys* keyset, crypto::Random& random) {
  if (keyset == nullptr || keyset->hybrid_key_set().empty()) {
    return Fail(Error::From(kErrNoRecipientKeyset));
  }
  Result<hksv1::Signature> sig =
      signer.SignToProto(random, RecipientKeysetMessage(keyset));
  if (!sig) return Fail(Wrap(sig.error(), "signing the recipient keyset"));
  otv1::RecipientDevice device;
  device.set_identity(std::string(hybridkeyset::AsString(identity)));
  *device.mutable_recipient_hkswdk() = *keyset;
  *device.mutable_recipient_hkswdk_signature() = std::move(*sig);
  return device;
}

Result<NewReceptionKeyset> NewEphemeralReceptionKeyset(
    const hybridkeyset::Signer& signer, std::string_view org_uri,
    crypto::Random& random) {
  if (org_uri.empty()) return Fail(Error::From(kErrNoOrgURI));
  Result<hybridies::ExchangeKeyset> keyset =
      hybridies::GenerateGenericInMemoryExchangeKeyset(random);
  if (!keyset) {
    return Fail(Wrap(keyset.error(), "generating the ephemeral reception keyset"));
  }
  // The signature is made while the public half is still in place, because the half is moved into
  // the offer below. The private half goes only to the caller, who needs it for OpenKey.
  Result<hksv1::Signature> sig = signer.SignToProto(
      random, EphemeralReceptionKeysetMessage(&keyset->public_half, org_uri));
  if (!sig) {
    return Fail(Wrap(sig.error(), "signing the ephemeral reception keyset"));
  }
  NewReceptionKeyset out;
  *out.offer.mutable_keyset() = std::move(keyset->public_half);
  *out.offer.mutable_signature() = std::move(*sig);
  out.private_half = std::move(keyset->private_half);
  return out;
}

Result<Bytes> CheckEphemeralReceptionKeyset(
    ByteView identity, const otv1::EphemeralReceptionKeyset* sealed_key,
    std::string_view org_uri) {
  if (org_uri.empty()) return Fail(Error::From(kErrNoOrgURI));
  if (sealed_key == nullptr || !sealed_key->has_keyset() ||
      sealed_key->keyset().hybrid_key_set().empty()) {
    return Fail(Error::From(kErrNoEphemeralReceptionKeyset));
  }
  const hksv1::HybridKeySetWithDetachedKeys& keyset = sealed_key->keyset();
  // The signature is checked before the detached keys and key types are looked at, so those later
  // checks rest on a header the identity signed for this org.
  Result<Bytes> sum = CheckIdentitySignature(
      identity, sealed_key->signature(),
      EphemeralReceptionKeysetMessage(&keyset, org_uri));
  if (!sum) return Fail(Wrap2(kErrEphemeralReceptionKeysetNotSigned, sum.error()));
  Status attached = hybridkeyset::CheckAttachedKeys(keyset);
  if (!attached) {
    return Fail(Wrap2(kErrEphemeralReceptionKeysetNotSigned, attached.error()));
  }
  // The org trust key is sealed to this set: a set of classical exchanges
  // only would leave its post-quantum signing key to a classical attack.
  Result<hksv1::HybridKeySet> header =
      hybridkeyset::ParseHeader(View(keyset.hybrid_key_set()));
  // One ML-KEM key is enough, whatever the other slots hold. An ML-KEM entry with no parameter set
  // chosen does not count, and a header that does not parse leaves the flag false and ends in the
  // same error.
  bool has_mlkem = false;
  if (header) {
    for (const hksv1::KeyInfo& info : header->keys()) {
      const auto& spec = info.public_key_spec();
      if (spec.has_key_encapsulation() && spec.key_encapsulation().has_mlkem() &&
          spec.key_encapsulation().mlkem().union_case() !=
              ::quellora::keys::v1::MLKEM::UNION_NOT_SET) {
        has_mlkem = true;
      }
    }
  }
  if (!has_mlkem) return Fail(Error::From(kErrReceptionKeysetNotPostQuantum));
  return sum;
}

}  // namespace qo::orgtrust
