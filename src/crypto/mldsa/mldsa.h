// ML-DSA-44, ML-DSA-65 and ML-DSA-87 (FIPS 204): key generation from a
// 32-byte seed, pure signing with a context string (deterministic or hedged),
// verification, and the internal forms over a message representative mu.
//
// Key generation and signing run in constant time with respect to the secret
// key and the signing randomness: no branch or memory index depends on them.
// The signing loop's rejection branch depends only on whether an attempt was
// rejected, which the standard allows to leak.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/random.h"

namespace qo::crypto::mldsa {

enum class Params { kMlDsa44, kMlDsa65, kMlDsa87 };

// "ML-DSA-44", "ML-DSA-65", "ML-DSA-87".
std::string_view Name(Params params);
// Encoded sizes in bytes: public keys 1312/1952/2592, private keys
// 2560/4032/4896, signatures 2420/3309/4627.
size_t PublicKeySize(Params params);
size_t PrivateKeySize(Params params);
size_t SignatureSize(Params params);

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kRandomizerSize = 32;
inline constexpr size_t kMuSize = 64;
inline constexpr size_t kMaxContextSize = 255;

// Fills its argument with random bytes (the hedged signer's source).
using RandomFill = ::qo::crypto::RandomFill;

class PublicKey {
 public:
  // Checks only the length: every byte string of the right length is a key.
  static Result<PublicKey> Parse(Params params, std::span<const uint8_t> data);

  Params params() const { return params_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  // The message representative of a pure signature over `msg` with context
  // `ctx`: SHAKE256(SHAKE256(pk, 64) || 0 || len(ctx) || ctx || msg, 64).
  Result<std::array<uint8_t, kMuSize>> ComputeMu(
      std::span<const uint8_t> msg, std::span<const uint8_t> ctx = {}) const;

  // Pure verification with a context of at most 255 bytes. Fails for a
  // signature of the wrong length, a malformed one, or one that does not
  // verify.
  Status Verify(std::span<const uint8_t> msg, std::span<const uint8_t> sig,
                std::span<const uint8_t> ctx = {}) const;
  // Verification over a given message representative (64 bytes).
  Status VerifyMu(std::span<const uint8_t> mu,
                  std::span<const uint8_t> sig) const;

  friend class PrivateKey;
  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    return a.params_ == b.params_ && a.bytes_ == b.bytes_;
  }

 private:
  PublicKey(Params params, std::vector<uint8_t> bytes);
  // With tr already known (from the private key that holds it).
  PublicKey(Params params, std::vector<uint8_t> bytes,
            std::span<const uint8_t, 64> tr);

  Params params_;
  std::vector<uint8_t> bytes_;
  std::array<uint8_t, 64> tr_;  // SHAKE256(pk, 64)
};

// A private key; its secret bytes are wiped when it is destroyed.
class PrivateKey {
 public:
  // ML-DSA.KeyGen_internal with the seed xi (32 bytes).
  static Result<PrivateKey> FromSeed(Params params,
                                     std::span<const uint8_t> seed);
  // The expanded encoding. Refuses coefficients of s1 or s2 outside
  // [-eta, eta] and a key whose t0 or tr does not match its s1 and s2.
  static Result<PrivateKey> Parse(Params params, std::span<const uint8_t> data);

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey();

  Params params() const { return public_key_.params(); }
  // The expanded encoding (secret).
  std::span<const uint8_t> bytes() const { return bytes_; }
  // The seed the key was made from; nullopt for a key parsed from bytes.
  std::optional<std::span<const uint8_t>> seed() const;
  const PublicKey& public_key() const { return public_key_; }
  // Compares the expanded encodings in constant time.
  friend bool operator==(const PrivateKey& a, const PrivateKey& b);

  // Deterministic pure signing (rnd = 32 zero bytes).
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> msg,
                                    std::span<const uint8_t> ctx = {}) const;
  // Hedged pure signing: rnd is 32 bytes from `random`.
  Result<std::vector<uint8_t>> SignHedged(std::span<const uint8_t> msg,
                                          std::span<const uint8_t> ctx,
                                          const RandomFill& random) const;
  // Pure signing with the given 32-byte rnd.
  Result<std::vector<uint8_t>> SignWithRandomizer(
      std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
      std::span<const uint8_t> rnd) const;
  // ML-DSA.Sign_internal over a message representative (64 bytes) with the
  // given 32-byte rnd.
  Result<std::vector<uint8_t>> SignMu(std::span<const uint8_t> mu,
                                      std::span<const uint8_t> rnd) const;

 private:
  PrivateKey(PublicKey public_key, std::vector<uint8_t> bytes,
             std::vector<uint8_t> seed);

  PublicKey public_key_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> seed_;  // empty when parsed from bytes
};

}  // namespace qo::crypto::mldsa
