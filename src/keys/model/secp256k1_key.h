// secp256k1 private keys in the key model: a secret scalar and its public
// point, signing digests deterministically (RFC 6979, low S, strict DER).
#pragma once

#include <cstddef>

#include "base/error.h"
#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "keys/model/ec_key.h"
#include "keys/model/signer_options.h"
#include "keys/secp256k1/secp256k1.h"

namespace qo::keys {

// Every refusal of a scalar carries this first.
inline constexpr Sentinel kErrInvalidSecp256k1Scalar{
    "invalid secp256k1 private scalar"};

class Secp256k1PrivateKey {
 public:
  static constexpr size_t kScalarSize = 32;

  // A key from its 32-byte big-endian scalar in 1..n-1.
  static Result<Secp256k1PrivateKey> New(ByteView scalar);

  // The public point on the secp256k1 curve.
  const EcdsaPublicKey& Public() const { return pub_; }
  // A copy of the scalar.
  SecureBytes Bytes() const;
  // A strict DER signature of `digest` (right-aligned into 32 bytes when
  // shorter, its first 32 bytes when longer). Deterministic: the random
  // source and the options are not used and may be null.
  Result<crypto::Bytes> Sign(crypto::Random* random, ByteView digest,
                             const SignerOptions* options = nullptr) const;

  const secp256k1::SecretKey& secret() const { return sk_; }

 private:
  Secp256k1PrivateKey(const secp256k1::SecretKey& sk, EcdsaPublicKey pub)
      : sk_(sk), pub_(std::move(pub)) {}
  secp256k1::SecretKey sk_;
  EcdsaPublicKey pub_;
};

inline Result<Secp256k1PrivateKey> NewSecp256k1PrivateKey(ByteView scalar) {
  return Secp256k1PrivateKey::New(scalar);
}

// A digest as the 32 bytes that secp256k1 signs: zeros in front when
// shorter, the first 32 bytes when longer. The digest must not be empty.
std::array<uint8_t, 32> Secp256k1Digest32(ByteView digest);

// The ECDSA check on secp256k1: the point from the key's coordinates, a
// strict DER signature normalised to low S, the digest as Secp256k1Digest32.
// Every failure is false.
bool Secp256k1VerifyASN1(const EcdsaPublicKey& key, ByteView digest,
                         ByteView der);

}  // namespace qo::keys
