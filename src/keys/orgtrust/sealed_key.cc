/*
 * Seals the private org trust key to a requester's reception key set and opens it again on the
 * requesting device. Both directions build the same associated data from the anchor, the org, the
 * device and the request, so a ciphertext opens only where all four agree. SealKey checks the
 * requester and the key pair before it encodes the secret; OpenKey repeats the pair check on what
 * it decrypted.
 */
#include "keys/orgtrust/sealed_key.h"

#include "keys/hybridkeyset/keyset.h"

namespace qo::orgtrust {

namespace {

ByteView Bv(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

// The order of the parts is fixed, and each part after the label carries its length. The errors
// name a key that does not open even when SealKey is the caller.
Result<Bytes> SealedKeyAAD(const hksv1::HybridKeySetWithDetachedKeys& anchor,
                           std::string_view org_uri, ByteView subject_sum,
                           std::string_view request_id) {
  QO_ASSIGN_OR_RETURN(Identity anchor_id, AnchorIdentity(anchor));
  // Both sums must have the same length, 65 bytes, so a 64-byte subject fails with its size in the
  // message.
  if (subject_sum.size() != anchor_id.sum.size()) {
    return Fail(WithSuffix(kErrSealedKeyDoesNotOpen,
                           fmt::format(": subject sum is {} bytes",
                                       subject_sum.size())));
  }
  if (org_uri.empty()) {
    return Fail(Wrap2(kErrSealedKeyDoesNotOpen, Error::From(kErrNoOrgURI)));
  }
  if (request_id.empty()) {
    return Fail(WithSuffix(kErrSealedKeyDoesNotOpen, ": no request id"));
  }
  Bytes aad(kSealedKeyLabel.begin(), kSealedKeyLabel.end());
  AppendPart(aad, anchor_id.sum);
  AppendPart(aad, Bv(org_uri));
  AppendPart(aad, subject_sum);
  AppendPart(aad, Bv(request_id));
  return aad;
}

Result<hksv1::IesCiphertext> SealKey(
    ByteView identity, const otv1::EphemeralReceptionKeyset* sealed_key,
    const hksv1::HybridKeySetWithDetachedKeys& anchor,
    const hksv1::HybridKeySetWithDetachedKeys& org_trust_priv,
    std::string_view org_uri, std::string_view request_id,
    crypto::Random& random) {
  // This call also refuses a null or empty offer, which is why sealed_key can be dereferenced
  // further down. The subject it returns is computed from the identity, so it must equal the sum
  // the device later passes to OpenKey.
  QO_ASSIGN_OR_RETURN(Bytes subject,
                      CheckEphemeralReceptionKeyset(identity, sealed_key, org_uri));
  QO_TRY(CheckKeyPair(anchor, org_trust_priv, random));
  QO_ASSIGN_OR_RETURN(Bytes aad,
                      SealedKeyAAD(anchor, org_uri, subject, request_id));
  // The encoded private key lives in a buffer that is wiped when freed, and it is made only after
  // every check above has passed.
  Result<crypto::SecureBytes> encoded =
      EncodeDeterministicSecret(org_trust_priv);
  if (!encoded) return Fail(Wrap(encoded.error(), "marshaling the org trust key"));
  Result<hksv1::IesCiphertext> sealed =
      hybridies::Encrypt(&sealed_key->keyset(), *encoded, aad,
                         hybridies::DefaultMultiDigest, random);
  if (!sealed) return Fail(Wrap(sealed.error(), "sealing the org trust key"));
  return sealed;
}

Result<hksv1::HybridKeySetWithDetachedKeys> OpenKey(
    const hksv1::HybridKeySetWithDetachedKeys& reception_priv,
    const hksv1::IesCiphertext* sealed,
    const hksv1::HybridKeySetWithDetachedKeys& anchor, std::string_view org_uri,
    ByteView device_identity_sum, std::string_view request_id) {
  if (sealed == nullptr) {
    return Fail(WithSuffix(kErrSealedKeyDoesNotOpen, ": no sealed key"));
  }
  // Any difference from the values used in SealKey, such as another request id, gives other
  // associated data and makes the decryption fail.
  QO_ASSIGN_OR_RETURN(
      Bytes aad, SealedKeyAAD(anchor, org_uri, device_identity_sum, request_id));
  Result<hybridies::ExchangeThunks> fns =
      hybridies::ExchangeReceiverFunctionsFromPrivateHybridKeyset(reception_priv);
  if (!fns) {
    return Fail(Error::WithCause(
        std::string(kErrSealedKeyDoesNotOpen.text()) +
            ": ephemeral reception keyset: " + fns.error().Text(),
        Error::Join({Error::From(kErrSealedKeyDoesNotOpen), fns.error()})));
  }
  // The plaintext is wiped when it goes out of scope (SecureBytes).
  Result<crypto::SecureBytes> plaintext =
      hybridies::Decrypt(*fns, *sealed, aad, hybridies::DefaultMultiDigest);
  if (!plaintext) return Fail(Wrap2(kErrSealedKeyDoesNotOpen, plaintext.error()));
  Result<hksv1::HybridKeySetWithDetachedKeys> key =
      hybridkeyset::ParseKeySet(*plaintext);
  if (!key) {
    return Fail(Error::WithCause(
        std::string(kErrSealedKeyDoesNotOpen.text()) +
            ": decoding the org trust key: " + key.error().Text(),
        Error::Join({Error::From(kErrSealedKeyDoesNotOpen), key.error()})));
  }
  // Encrypt takes no sender key, so a successful decryption does not show that the content belongs
  // to this anchor; the signed probe does.
  Status pair = CheckKeyPair(anchor, *key);
  if (!pair) {
    // The wiped plaintext buffer does not cover the message parsed from it, so the rejected key is
    // wiped here separately.
    hybridkeyset::WipeDetachedKeys(&*key);
    return Fail(std::move(pair).error());
  }
  return key;
}

}  // namespace qo::orgtrust
