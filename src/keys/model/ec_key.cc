/*
 * Builds ECDSA key objects from OpenSSL keys and secp256k1 points, and maps curves to their names
 * and coordinate sizes. A private key is accepted once its scalar can be read, and its public half
 * then comes from the same factory that handles standalone public keys, so both go through one
 * split of the uncompressed point into X and Y.
 */
#include "keys/model/ec_key.h"

#include <algorithm>

namespace qo::keys {

std::string_view EcCurveName(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP256:
      return "P-256";
    case EcCurve::kP384:
      return "P-384";
    case EcCurve::kP521:
      return "P-521";
    case EcCurve::kSecp256k1:
      return "secp256k1";
  }
  return "unknown curve";
}

size_t EcCoordinateSize(EcCurve curve) {
  switch (curve) {
    case EcCurve::kP256:
    case EcCurve::kSecp256k1:
      return 32;
    case EcCurve::kP384:
      return 48;
    case EcCurve::kP521:
      return 66;
  }
  // A value outside the enumerators gets size 0 rather than an error.
  return 0;
}

EcCurve FromNist(crypto::NistCurve curve) {
  switch (curve) {
    case crypto::NistCurve::kP256:
      return EcCurve::kP256;
    case crypto::NistCurve::kP384:
      return EcCurve::kP384;
    case crypto::NistCurve::kP521:
      return EcCurve::kP521;
  }
  return EcCurve::kP256;
}

Result<EcdsaPublicKey> EcdsaPublicKey::FromPkey(const crypto::Pkey& key) {
  auto curve = crypto::CurveOf(key);
  if (!curve) return Fail(Error::New("not an EC key on a NIST curve"));
  QO_ASSIGN_OR_RETURN(Bytes point, crypto::EcPublicPoint(key));
  // Rebuilt from the point alone, so that a public key never holds a
  // private scalar.
  QO_ASSIGN_OR_RETURN(crypto::Pkey pub,
                      crypto::EcPublicKeyFromPoint(*curve, point));
  size_t size = crypto::CurveScalarSize(*curve);
  // The slices below rely on this length. On P-256 the size is 32, so the point must be 1 + 2 * 32
  // = 65 bytes: X is bytes 1 to 32 and Y bytes 33 to 64. A compressed point, 33 bytes there, is
  // refused.
  if (point.size() != 1 + 2 * size) {
    return Fail(Error::New("EC public point of the wrong size"));
  }
  EcdsaPublicKey out;
  out.curve_ = FromNist(*curve);
  out.x_.assign(point.begin() + 1, point.begin() + 1 + size);
  out.y_.assign(point.begin() + 1 + size, point.end());
  out.pkey_ = std::move(pub);
  return out;
}

EcdsaPublicKey EcdsaPublicKey::FromSecp256k1(const secp256k1::PublicKey& key) {
  secp256k1::Coordinates c = key.Coords();
  EcdsaPublicKey out;
  out.curve_ = EcCurve::kSecp256k1;
  out.x_.assign(c.x.begin(), c.x.end());
  out.y_.assign(c.y.begin(), c.y.end());
  return out;
}

Bytes EcdsaPublicKey::UncompressedPoint() const {
  Bytes out;
  out.reserve(1 + x_.size() + y_.size());
  out.push_back(0x04);
  out.insert(out.end(), x_.begin(), x_.end());
  out.insert(out.end(), y_.begin(), y_.end());
  return out;
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::FromPkey(const crypto::Pkey& key) {
  auto curve = crypto::CurveOf(key);
  if (!curve) return Fail(Error::New("not an EC key on a NIST curve"));
  // Only a key that holds its scalar is a private key.
  QO_TRY(crypto::EcPrivateScalar(key));
  EcdsaPrivateKey out;
  out.curve_ = *curve;
  out.pkey_ = key;
  // pkey_ keeps the scalar, while public_ gets its own key without one, so Public() can be handed
  // out alone.
  QO_ASSIGN_OR_RETURN(out.public_, EcdsaPublicKey::FromPkey(key));
  return out;
}

Result<EcdsaPrivateKey> EcdsaPrivateKey::Generate(crypto::NistCurve curve,
                                                  crypto::Random& random) {
  QO_ASSIGN_OR_RETURN(crypto::Pkey key, crypto::EcGenerateKey(curve, random));
  // A fresh key passes the same checks as an imported one.
  return FromPkey(key);
}

}  // namespace qo::keys
