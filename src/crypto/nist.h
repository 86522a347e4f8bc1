// The NIST and classic primitives on OpenSSL: keys on P-256, P-384 and P-521
// (SEC 1 points, scalars and ECPrivateKey DER), ECDSA over a digest in DER
// and raw r||s forms, ECDH, RSA PKCS #1 v1.5 and PSS signatures over a
// digest, AES-GCM, HMAC-SHA-256 and SHA-2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"

namespace qo::crypto {

enum class NistCurve { kP256, kP384, kP521 };

// "P-256", "P-384", "P-521".
std::string_view CurveName(NistCurve curve);
// Bytes of a coordinate and of a scalar: 32, 48, 66.
size_t CurveScalarSize(NistCurve curve);
// Bytes of an uncompressed point: 65, 97, 133.
size_t CurvePointSize(NistCurve curve);
// The NIST curve of an EC key; nullopt for any other key or curve.
std::optional<NistCurve> CurveOf(const Pkey& key);

// --- EC keys ---

// A private key whose scalar comes from `random` (uniform in 1..n-1).
Result<Pkey> EcGenerateKey(NistCurve curve, Random& random);
// A public key from its uncompressed SEC 1 point (0x04, X, Y, each padded to
// the field size), which must lie on the curve.
Result<Pkey> EcPublicKeyFromPoint(NistCurve curve, ByteView point);
// The uncompressed SEC 1 point of a public or private key.
Result<Bytes> EcPublicPoint(const Pkey& key);
// A private key (with its public point) from a big-endian scalar of exactly
// CurveScalarSize bytes in 1..n-1.
Result<Pkey> EcPrivateKeyFromScalar(NistCurve curve, ByteView scalar);
// The scalar, big-endian, CurveScalarSize bytes.
Result<SecureBytes> EcPrivateScalar(const Pkey& key);
// SEC 1 ECPrivateKey DER (RFC 5915) with the named curve and public key.
Result<SecureBytes> MarshalEcPrivateKey(const Pkey& key);
// Reads SEC 1 ECPrivateKey DER, which must name a NIST curve; no trailing
// bytes. The key must pass CheckEcPrivateKeyVersion and CheckEcKeyPair.
Result<Pkey> ParseEcPrivateKey(ByteView der);

// The refusals of a decoded EC private key that is not a valid one (as
// opposed to bytes that do not decode at all); every error of the two checks
// below holds it.
inline constexpr Sentinel kErrInvalidEcPrivateKey{"invalid EC private key"};
// The version of a SEC 1 ECPrivateKey (the first field of its DER) must be 1
// (a refusal holding kErrInvalidEcPrivateKey); bytes that are not shaped as
// one fail with a plain error.
Status CheckEcPrivateKeyVersion(ByteView der);
// A decoded EC private key must have its scalar d in 1..n-1 and, since the
// encodings carry the public point beside d, that point must be d*G: a key
// whose point belongs to another scalar would sign for one key and name
// another.
Status CheckEcKeyPair(const Pkey& key);

// --- ECDSA over a digest (SEC 1: the digest is truncated to the order's
// bit length; the caller hashes) ---

Result<Bytes> EcdsaSignDigest(const Pkey& key, ByteView digest);  // DER
// Strict DER only; any failure is false.
bool EcdsaVerifyDigest(const Pkey& key, ByteView digest, ByteView der);
// The raw form: r and s big-endian, each CurveScalarSize bytes.
Result<Bytes> EcdsaSignDigestRaw(const Pkey& key, ByteView digest);
bool EcdsaVerifyDigestRaw(const Pkey& key, ByteView digest, ByteView raw);
Result<Bytes> EcdsaDerToRaw(NistCurve curve, ByteView der);
Result<Bytes> EcdsaRawToDer(NistCurve curve, ByteView raw);

// --- ECDH: the X coordinate of the shared point, CurveScalarSize bytes ---

Result<SecureBytes> Ecdh(const Pkey& private_key, const Pkey& peer_public_key);

// --- RSA ---

enum class Hash { kSha256, kSha384, kSha512, kSha3_256, kSha3_384, kSha3_512 };
// Bytes of a digest.
size_t HashSize(Hash hash);
// The digest of `data` (SHA-2 or SHA3 by OpenSSL).
Bytes HashSum(Hash hash, ByteView data);

enum class RsaPadding { kPkcs1v15, kPss };

Result<Pkey> RsaGenerateKey(int bits);
// Signs a digest made with `hash`. PSS uses MGF1 with the same hash and a
// salt as long as the digest.
Result<Bytes> RsaSignDigest(const Pkey& key, Hash hash, RsaPadding padding,
                            ByteView digest);
// PSS accepts any salt length.
bool RsaVerifyDigest(const Pkey& key, Hash hash, RsaPadding padding,
                     ByteView digest, ByteView signature);

// --- AES-GCM: 12-byte nonces, 16-byte tags ---

class AesGcm {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // An AES-128, -192 or -256 key (16, 24 or 32 bytes).
  static Result<AesGcm> New(ByteView key);

  size_t KeySize() const { return key_.size(); }
  // The ciphertext followed by the tag.
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext,
                     ByteView additional_data = {}) const;
  Result<SecureBytes> Open(ByteView nonce, ByteView sealed,
                           ByteView additional_data = {}) const;

 private:
  explicit AesGcm(SecureBytes key) : key_(std::move(key)) {}
  SecureBytes key_;
};

// --- HMAC and SHA-2 ---

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data);

std::array<uint8_t, 32> Sha256Sum(ByteView data);
std::array<uint8_t, 48> Sha384Sum(ByteView data);
std::array<uint8_t, 64> Sha512Sum(ByteView data);

// Incremental SHA-256 whose state can be copied (to reuse a common prefix).
class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  static constexpr size_t kBlockSize = 64;

  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&&) noexcept = default;
  Sha256& operator=(Sha256&&) noexcept = default;

  void Update(ByteView data);
  // A moved-from hash may only be assigned to.
  // The digest of everything so far; the state is left as it was, so more
  // may be added or the same digest read again.
  std::array<uint8_t, 32> Sum() const;

 private:
  MdCtxPtr ctx_;
};

}  // namespace qo::crypto
