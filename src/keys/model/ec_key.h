// ECDSA keys in memory: the curve, the point and, on the NIST curves, the
// OpenSSL key that signs or verifies.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "crypto/nist.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "keys/secp256k1/secp256k1.h"

namespace qo::keys {

using crypto::ByteView;
using crypto::Bytes;
using crypto::SecureBytes;

// The curves of ECDSA keys.
enum class EcCurve { kP256, kP384, kP521, kSecp256k1 };

// "P-256", "P-384", "P-521", "secp256k1".
std::string_view EcCurveName(EcCurve curve);
// Bytes of a coordinate: 32, 48, 66, 32.
size_t EcCoordinateSize(EcCurve curve);
EcCurve FromNist(crypto::NistCurve curve);

// An ECDSA public key: a curve and the affine point. Keys on the NIST
// curves also hold the OpenSSL key that verifies.
class EcdsaPublicKey {
 public:
  EcdsaPublicKey() = default;
  // From an OpenSSL EC key on a NIST curve.
  static Result<EcdsaPublicKey> FromPkey(const crypto::Pkey& key);
  static EcdsaPublicKey FromSecp256k1(const secp256k1::PublicKey& key);

  EcCurve curve() const { return curve_; }
  // Big-endian, padded to the coordinate size.
  const Bytes& x() const { return x_; }
  const Bytes& y() const { return y_; }
  // 0x04, X, Y.
  Bytes UncompressedPoint() const;
  // The OpenSSL key; empty for secp256k1.
  const crypto::Pkey& pkey() const { return pkey_; }

 private:
  EcCurve curve_ = EcCurve::kP256;
  Bytes x_;
  Bytes y_;
  crypto::Pkey pkey_;
};

// An ECDSA private key on P-256, P-384 or P-521.
class EcdsaPrivateKey {
 public:
  // From an OpenSSL EC private key on a NIST curve.
  static Result<EcdsaPrivateKey> FromPkey(const crypto::Pkey& key);
  static Result<EcdsaPrivateKey> Generate(crypto::NistCurve curve,
                                          crypto::Random& random);
  crypto::NistCurve curve() const { return curve_; }
  const crypto::Pkey& pkey() const { return pkey_; }
  const EcdsaPublicKey& Public() const { return public_; }

 private:
  crypto::NistCurve curve_ = crypto::NistCurve::kP256;
  crypto::Pkey pkey_;
  EcdsaPublicKey public_;
};

}  // namespace qo::keys
