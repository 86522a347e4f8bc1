// Hybrid integrated encryption: a value sealed to an exchange key set.
//
// Every key of the receiver's set contributes one shared secret (X448 or
// P-521 agreement with a fresh ephemeral key, or an ML-KEM encapsulation);
// the secrets, in slot order, are combined by a digest function into one
// key, and the value is sealed with AES-GCM under that key and the caller's
// additional data. The receiver's functions turn each contribution back into
// its secret.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/nist.h"
#include "crypto/random.h"
#include "quellora/hybridkeyset/v1/exchange_ephemeral_ciphertext.pb.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.pb.h"
#include "quellora/hybridkeyset/v1/ies_ciphertext.pb.h"
#include "quellora/keys/v1/spec.pb.h"
#include "quellora/keys/v1/symmetric_encryption_spec.pb.h"

namespace qo::hybridies {

namespace hksv1 = ::quellora::hybridkeyset::v1;
namespace keysv1 = ::quellora::keys::v1;
using crypto::Bytes;
using crypto::ByteView;
using crypto::SecureBytes;

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kX448Size = 56;

// The receiver's side of one slot: the sender's contribution to the slot's
// shared secret.
using ExchangeFn = std::function<Result<SecureBytes>(ByteView contribution)>;
// Receiver functions by slot number.
using ExchangeThunks = std::vector<ExchangeFn>;
// Combines the slots' shared secrets (in order) into one secret.
using DigestFn =
    std::function<Result<SecureBytes>(std::span<const SecureBytes> secrets)>;

// SHA3-512 of the secrets joined end to end (64 bytes).
Result<SecureBytes> DefaultMultiDigest(std::span<const SecureBytes> secrets);

struct ExchangeKeyset {
  hksv1::HybridKeySetWithDetachedKeys public_half;
  hksv1::HybridKeySetWithDetachedKeys private_half;
};
// A fresh [X448, ML-KEM-1024] exchange key set.
Result<ExchangeKeyset> GenerateGenericInMemoryExchangeKeyset(
    crypto::Random& random = crypto::SystemRandom());

struct SlotEncapsulation {
  Bytes ciphertext;   // the sender's contribution
  SecureBytes shared;
};
// One slot: the contribution and the shared secret for the receiver's
// public key bytes `remote_key` of spec `spec`.
Result<SlotEncapsulation> EncapsulateOne(const keysv1::Spec& spec,
                                         ByteView remote_key,
                                         crypto::Random& random);

struct Encapsulation {
  SecureBytes shared;  // the combined secret
  hksv1::ExchangeEphemeralCiphertext ciphertext;
};
// Contributions to every slot of the receiver's public set, in slot order.
Result<Encapsulation> Encapsulate(
    const hksv1::HybridKeySetWithDetachedKeys& keys, const DigestFn& digest,
    crypto::Random& random);

// The combined secret from the entries (one per slot, combined in entry
// order).
Result<SecureBytes> Decapsulate(const ExchangeThunks& functions,
                                const hksv1::ExchangeEphemeralCiphertext& cts,
                                const DigestFn& digest);

// One receiver function per slot of a private exchange key set.
Result<ExchangeThunks> ExchangeReceiverFunctionsFromPrivateHybridKeyset(
    const hksv1::HybridKeySetWithDetachedKeys& privs);

// The AES-GCM cipher named by `spec` keyed by the first 16 or 32 bytes of
// `shared`.
Result<crypto::AesGcm> GenerateKeyFromSpecAndShared(
    const keysv1::SymmetricEncryptionSpec& spec, ByteView shared);

// Seals `plaintext` to the receiver's public exchange key set (null: refused)
// with AES-256-GCM.
Result<hksv1::IesCiphertext> Encrypt(
    const hksv1::HybridKeySetWithDetachedKeys* receiver_key,
    ByteView plaintext, ByteView aad, const DigestFn& digest,
    crypto::Random& random = crypto::SystemRandom());

// Opens a sealed value with the receiver's functions.
Result<SecureBytes> Decrypt(const ExchangeThunks& functions,
                            const hksv1::IesCiphertext& ct, ByteView aad,
                            const DigestFn& digest);

// Decodes an IesCiphertext received from outside.
Result<hksv1::IesCiphertext> ParseIesCiphertext(ByteView bytes);

}  // namespace qo::hybridies
