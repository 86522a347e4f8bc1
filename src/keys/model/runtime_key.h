// In-memory keys: a runtime key is a value of exactly one kind. The
// conversions to and from serialized keys test the kind before they use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/result.h"
#include "crypto/mldsa/mldsa.h"
#include "crypto/mlkem/mlkem.h"
#include "crypto/nist.h"
#include "crypto/ossl.h"
#include "crypto/slhdsa.h"
#include "keys/model/ec_key.h"
#include "keys/model/secp256k1_key.h"

namespace qo::keys {

using crypto::ByteView;
using crypto::Bytes;
using crypto::SecureBytes;

// An X25519 public value or private scalar, as given (32 bytes).
struct X25519Key {
  SecureBytes bytes;
};
// An X448 public value or private scalar, as given (56 bytes).
struct X448Key {
  SecureBytes bytes;
};

// An ECDH public key on P-256, P-384 or P-521.
class NistEcdhPublicKey {
 public:
  // From the uncompressed SEC 1 point, which must lie on the curve.
  static Result<NistEcdhPublicKey> FromPoint(crypto::NistCurve curve,
                                             ByteView point);
  crypto::NistCurve curve() const { return curve_; }
  // The uncompressed SEC 1 point.
  const Bytes& point() const { return point_; }
  const crypto::Pkey& pkey() const { return pkey_; }

 private:
  NistEcdhPublicKey(crypto::NistCurve curve, Bytes point, crypto::Pkey pkey)
      : curve_(curve), point_(std::move(point)), pkey_(std::move(pkey)) {}
  crypto::NistCurve curve_;
  Bytes point_;
  crypto::Pkey pkey_;
};

// An ECDH private key on P-256, P-384 or P-521.
class NistEcdhPrivateKey {
 public:
  // From the big-endian scalar of the curve's size, 1 to n-1.
  static Result<NistEcdhPrivateKey> FromScalar(crypto::NistCurve curve,
                                               ByteView scalar);
  static Result<NistEcdhPrivateKey> Generate(crypto::NistCurve curve,
                                             crypto::Random& random);
  crypto::NistCurve curve() const { return curve_; }
  const SecureBytes& scalar() const { return scalar_; }
  const crypto::Pkey& pkey() const { return pkey_; }
  Result<NistEcdhPublicKey> Public() const;

 private:
  NistEcdhPrivateKey(crypto::NistCurve curve, SecureBytes scalar,
                     crypto::Pkey pkey)
      : curve_(curve), scalar_(std::move(scalar)), pkey_(std::move(pkey)) {}
  crypto::NistCurve curve_;
  SecureBytes scalar_;
  crypto::Pkey pkey_;
};

// RFC 8032 public keys, held as given (the point is not decoded).
struct Ed25519PublicKey {
  Bytes bytes;  // 32
};
struct Ed448PublicKey {
  Bytes bytes;  // 57
};
// RFC 8032 private keys: the seed followed by the public key.
struct Ed25519PrivateKey {
  SecureBytes bytes;  // 64
  Ed25519PublicKey Public() const;
};
struct Ed448PrivateKey {
  SecureBytes bytes;  // 114
  Ed448PublicKey Public() const;
};

struct RsaPublicKey {
  crypto::Pkey pkey;
};
struct RsaPrivateKey {
  crypto::Pkey pkey;
  RsaPublicKey Public() const;
};

struct MlDsaPublicKey {
  crypto::mldsa::PublicKey key;
};
// An ML-DSA private key without the seed it came from (it cannot be
// serialized).
struct MlDsaPrivateKey {
  crypto::mldsa::PrivateKey key;
};
// An ML-DSA private key with its 32-byte seed: the serializable form.
struct MlDsaWithSeed {
  crypto::mldsa::PrivateKey key;
  SecureBytes seed;
  static Result<MlDsaWithSeed> FromSeed(crypto::mldsa::Params params,
                                        ByteView seed);
};

struct MlKemPublicKey {
  crypto::mlkem::ParameterSet set;
  Bytes encapsulation_key;
};
// An ML-KEM decapsulation key without its seed (it cannot be serialized).
struct MlKemPrivateKey {
  crypto::mlkem::ParameterSet set;
  crypto::mlkem::SecretBytes decapsulation_key;
  Bytes encapsulation_key;
};
// An ML-KEM decapsulation key with its 64-byte seed d || z.
struct MlKemWithSeed {
  crypto::mlkem::ParameterSet set;
  crypto::mlkem::SecretBytes decapsulation_key;
  Bytes encapsulation_key;
  SecureBytes seed;
  static Result<MlKemWithSeed> FromSeed(crypto::mlkem::ParameterSet set,
                                        ByteView seed);
};

using SlhDsaPublicKey = crypto::SlhDsaPublicKey;
using SlhDsaPrivateKey = crypto::SlhDsaPrivateKey;

// AES in GCM mode (12-byte nonces, 16-byte tags); made when reading only.
struct AesGcmCipher {
  crypto::AesGcm cipher;
};
// An opaque secret; made when reading only.
struct SecretValue {
  SecureBytes bytes;
};

using RuntimeKey =
    std::variant<X25519Key, X448Key, NistEcdhPublicKey, NistEcdhPrivateKey,
                 Ed25519PublicKey, Ed25519PrivateKey, Ed448PublicKey,
                 Ed448PrivateKey, EcdsaPublicKey, EcdsaPrivateKey,
                 RsaPublicKey, RsaPrivateKey, MlDsaPublicKey, MlDsaPrivateKey,
                 MlDsaWithSeed, MlKemPublicKey, MlKemPrivateKey, MlKemWithSeed,
                 SlhDsaPublicKey, SlhDsaPrivateKey, AesGcmCipher, SecretValue,
                 Secp256k1PrivateKey>;

// The stable name of a key's kind, as errors print it ("X25519 key",
// "ECDSA public key", "MLDSA65WithSeed", ...).
std::string KindName(const RuntimeKey& key);
// The name of an absent value.
inline constexpr std::string_view kAbsentName = "<nil>";

// Whether two keys are of the same kind and hold the same key.
bool KeysEqual(const RuntimeKey& a, const RuntimeKey& b);

// The public key of a private key (ECDH, Edwards, ECDSA, RSA, ML-DSA,
// ML-KEM, SLH-DSA, secp256k1); an X25519 or X448 key is taken as a private
// scalar. Fails for the other kinds.
Result<RuntimeKey> PublicKeyOf(const RuntimeKey& private_key);

// The runtime key of an OpenSSL public key (EC on a NIST curve, RSA,
// Ed25519, Ed448, X25519, X448).
Result<RuntimeKey> RuntimePublicFromPkey(const crypto::Pkey& key);
// The runtime key of an OpenSSL private key of the same kinds.
Result<RuntimeKey> RuntimePrivateFromPkey(const crypto::Pkey& key);

// The wrong-kind error: "expected <expected> but got: <got>". Carries a
// KindMismatch payload.
struct KindMismatch {
  std::string expected;
  std::string got;
};
Error WrongKindError(std::string_view expected, std::string_view got);
// The wrong-length error: "<prefix>must be of <size> bytes", where prefix is
// "key ", "public key " or "private key ".
Error WrongLengthError(std::string_view prefix, size_t size);

}  // namespace qo::keys
