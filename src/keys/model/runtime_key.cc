/*
 * Builds, names and compares the kinds of key a RuntimeKey can hold, derives public halves, and
 * converts OpenSSL key handles into the variant. Bytes or a Pkey enter through the FromPoint,
 * FromScalar and FromSeed factories or the two FromPkey converters; KindName, KeysEqual and
 * PublicKeyOf then visit the variant and pick a branch by type at compile time. A new kind of key
 * must be given a branch in KindName and KeysEqual or the build fails, while PublicKeyOf answers
 * with a run-time error. KindName's text ends up in error messages, so rewording it changes what
 * callers see.
 */
#include "keys/model/runtime_key.h"

#include <type_traits>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "crypto/eddsa.h"

namespace qo::keys {

namespace {

// A value outside the three listed gives "?" and not an error, because KindName uses this while
// another failure is being described.
std::string MlDsaNumber(crypto::mldsa::Params params) {
  switch (params) {
    case crypto::mldsa::Params::kMlDsa44:
      return "44";
    case crypto::mldsa::Params::kMlDsa65:
      return "65";
    case crypto::mldsa::Params::kMlDsa87:
      return "87";
  }
  return "?";
}

std::string MlKemNumber(crypto::mlkem::ParameterSet set) {
  switch (set) {
    case crypto::mlkem::ParameterSet::k512:
      return "512";
    case crypto::mlkem::ParameterSet::k768:
      return "768";
    case crypto::mlkem::ParameterSet::k1024:
      return "1024";
  }
  return "?";
}

bool SameBytes(ByteView a, ByteView b) {
  return crypto::ConstantTimeEqual(a, b);
}

// Follows OpenSSL's two-call pattern: a null buffer asks for the length, then the second call
// fills a buffer of that length. It works for key types with a raw form, such as Ed25519 and X448;
// for RSA or EC keys OpenSSL reports failure.
Result<Bytes> RawPublic(const crypto::Pkey& key) {
  size_t length = 0;
  if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &length) != 1) {
    return Fail(crypto::OsslError("reading public key"));
  }
  Bytes out(length);
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1) {
    return Fail(crypto::OsslError("reading public key"));
  }
  // The second call stores the number of bytes it wrote in `length`, so the buffer is cut to that.
  out.resize(length);
  return out;
}

// The same two calls as RawPublic, but the bytes go straight into SecureBytes and never through a
// plain Bytes. For Ed25519 and Ed448 OpenSSL returns only the seed, which is why
// RuntimePrivateFromPkey expands it afterwards.
Result<SecureBytes> RawPrivate(const crypto::Pkey& key) {
  size_t length = 0;
  if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &length) != 1) {
    return Fail(crypto::OsslError("reading private key"));
  }
  SecureBytes out(length);
  if (EVP_PKEY_get_raw_private_key(key.get(), out.data(), &length) != 1) {
    return Fail(crypto::OsslError("reading private key"));
  }
  out.resize(length);
  return out;
}

// A fingerprint of an AES key that does not reveal it: the tag of an empty
// message under a fixed nonce.
Bytes CipherTag(const crypto::AesGcm& cipher) {
  // The nonce has to be the same on each call, or two ciphers with the same key would give
  // different tags and KeysEqual would call them different.
  uint8_t nonce[crypto::AesGcm::kNonceSize] = {0};
  auto sealed = cipher.Seal(nonce, {}, {});
  return sealed ? *sealed : Bytes{};
}

}  // namespace

// Parsing comes first, so a point that the parser refuses never becomes an object. The caller's
// bytes are kept next to the parsed handle, and serialization later returns them as they were
// given.
Result<NistEcdhPublicKey> NistEcdhPublicKey::FromPoint(crypto::NistCurve curve,
                                                       ByteView point) {
  QO_ASSIGN_OR_RETURN(crypto::Pkey pkey,
                      crypto::EcPublicKeyFromPoint(curve, point));
  return NistEcdhPublicKey(curve, Bytes(point.begin(), point.end()),
                           std::move(pkey));
}

// Keeps the scalar as given together with the handle built from it. Both come from the same input,
// so they describe the same key.
Result<NistEcdhPrivateKey> NistEcdhPrivateKey::FromScalar(
    crypto::NistCurve curve, ByteView scalar) {
  QO_ASSIGN_OR_RETURN(crypto::Pkey pkey,
                      crypto::EcPrivateKeyFromScalar(curve, scalar));
  return NistEcdhPrivateKey(curve, crypto::ToSecure(scalar), std::move(pkey));
}

// The scalar is read back from the new handle and not drawn separately, which keeps the two stored
// forms in agreement.
Result<NistEcdhPrivateKey> NistEcdhPrivateKey::Generate(
    crypto::NistCurve curve, crypto::Random& random) {
  QO_ASSIGN_OR_RETURN(crypto::Pkey pkey, crypto::EcGenerateKey(curve, random));
  QO_ASSIGN_OR_RETURN(SecureBytes scalar, crypto::EcPrivateScalar(pkey));
  return NistEcdhPrivateKey(curve, std::move(scalar), std::move(pkey));
}

// Takes the point out of the private handle and builds a new key from it, so the result's handle
// is made from the point alone and holds no private part.
Result<NistEcdhPublicKey> NistEcdhPrivateKey::Public() const {
  QO_ASSIGN_OR_RETURN(Bytes point, crypto::EcPublicPoint(pkey_));
  return NistEcdhPublicKey::FromPoint(curve_, point);
}

// The private form is the seed followed by the public key, in equal halves: of 64 bytes, the last
// 32 are returned. The length is not checked here, so `bytes` must already hold the full form;
// given a bare 32-byte seed, this would return its last 16 bytes.
Ed25519PublicKey Ed25519PrivateKey::Public() const {
  size_t half = bytes.size() / 2;
  return {Bytes(bytes.begin() + static_cast<ptrdiff_t>(half), bytes.end())};
}

// The same layout with 57-byte halves, 114 bytes in all.
Ed448PublicKey Ed448PrivateKey::Public() const {
  size_t half = bytes.size() / 2;
  return {Bytes(bytes.begin() + static_cast<ptrdiff_t>(half), bytes.end())};
}

// The handle goes through SubjectPublicKeyInfo and back because that encoding has room for the
// modulus and public exponent only. Copying the handle instead would carry the private key into
// the public one. The return type has no place for an error, so a failed step gives a default
// RsaPublicKey.
RsaPublicKey RsaPrivateKey::Public() const {
  auto der = crypto::MarshalPkix(pkey);
  if (!der) return {};
  auto pub = crypto::ParsePkix(*der);
  if (!pub) return {};
  return {std::move(*pub)};
}

// The seed is stored beside the expanded key because the expansion cannot be undone, and the seed
// is the form in which such a key is serialized.
Result<MlDsaWithSeed> MlDsaWithSeed::FromSeed(crypto::mldsa::Params params,
                                              ByteView seed) {
  QO_ASSIGN_OR_RETURN(auto key, crypto::mldsa::PrivateKey::FromSeed(params, seed));
  return MlDsaWithSeed{std::move(key), crypto::ToSecure(seed)};
}

// One seed yields both halves, and both are kept, so PublicKeyOf can copy the encapsulation key
// without running key generation again.
Result<MlKemWithSeed> MlKemWithSeed::FromSeed(crypto::mlkem::ParameterSet set,
                                              ByteView seed) {
  QO_ASSIGN_OR_RETURN(auto pair, crypto::mlkem::KeyGenFromSeed(set, seed));
  return MlKemWithSeed{set, std::move(pair.decapsulation_key),
                       std::move(pair.encapsulation_key),
                       crypto::ToSecure(seed)};
}

// Names the held type, with the parameter set for ML-DSA and ML-KEM. A key kept with its seed has
// a name of its own: the same ML-DSA-65 key is "ML-DSA-65 private key" without its seed and
// "MLDSA65WithSeed" with it.
std::string KindName(const RuntimeKey& key) {
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, X25519Key>) {
          return "X25519 key";
        } else if constexpr (std::is_same_v<T, X448Key>) {
          return "X448 key";
        } else if constexpr (std::is_same_v<T, NistEcdhPublicKey>) {
          return "NIST ECDH public key";
        } else if constexpr (std::is_same_v<T, NistEcdhPrivateKey>) {
          return "NIST ECDH private key";
        } else if constexpr (std::is_same_v<T, Ed25519PublicKey>) {
          return "Ed25519 public key";
        } else if constexpr (std::is_same_v<T, Ed25519PrivateKey>) {
          return "Ed25519 private key";
        } else if constexpr (std::is_same_v<T, Ed448PublicKey>) {
          return "Ed448 public key";
        } else if constexpr (std::is_same_v<T, Ed448PrivateKey>) {
          return "Ed448 private key";
        } else if constexpr (std::is_same_v<T, EcdsaPublicKey>) {
          return "ECDSA public key";
        } else if constexpr (std::is_same_v<T, EcdsaPrivateKey>) {
          return "ECDSA private key";
        } else if constexpr (std::is_same_v<T, RsaPublicKey>) {
          return "RSA public key";
        } else if constexpr (std::is_same_v<T, RsaPrivateKey>) {
          return "RSA private key";
        } else if constexpr (std::is_same_v<T, MlDsaPublicKey>) {
          return "ML-DSA-" + MlDsaNumber(k.key.params()) + " public key";
        } else if constexpr (std::is_same_v<T, MlDsaPrivateKey>) {
          return "ML-DSA-" + MlDsaNumber(k.key.params()) + " private key";
        } else if constexpr (std::is_same_v<T, MlDsaWithSeed>) {
          return "MLDSA" + MlDsaNumber(k.key.params()) + "WithSeed";
        } else if constexpr (std::is_same_v<T, MlKemPublicKey>) {
          return "ML-KEM-" + MlKemNumber(k.set) + " public key";
        } else if constexpr (std::is_same_v<T, MlKemPrivateKey>) {
          return "ML-KEM-" + MlKemNumber(k.set) + " private key";
        } else if constexpr (std::is_same_v<T, MlKemWithSeed>) {
          return "MLKEM" + MlKemNumber(k.set) + "WithSeed";
        } else if constexpr (std::is_same_v<T, SlhDsaPublicKey>) {
          return "SLH-DSA public key";
        } else if constexpr (std::is_same_v<T, SlhDsaPrivateKey>) {
          return "SLH-DSA private key";
        } else if constexpr (std::is_same_v<T, AesGcmCipher>) {
          return "AES-GCM cipher";
        } else if constexpr (std::is_same_v<T, SecretValue>) {
          return "SecretValue";
        } else if constexpr (std::is_same_v<T, Secp256k1PrivateKey>) {
          return "Secp256k1PrivateKey";
        } else {
          // The condition depends on T, so it is evaluated only if some type reaches this branch;
          // a plain false could stop the build even when none does.
          static_assert(sizeof(T) == 0, "unnamed key kind");
        }
      },
      key);
}

// Keys are equal only if they are held as the same kind. An ML-DSA private key and the same key
// kept with its seed therefore compare unequal.
bool KeysEqual(const RuntimeKey& a, const RuntimeKey& b) {
  // Must come first: std::get below throws when `b` holds another alternative than `a`.
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b);
        if constexpr (std::is_same_v<T, X25519Key> ||
                      std::is_same_v<T, X448Key> ||
                      std::is_same_v<T, Ed25519PublicKey> ||
                      std::is_same_v<T, Ed25519PrivateKey> ||
                      std::is_same_v<T, Ed448PublicKey> ||
                      std::is_same_v<T, Ed448PrivateKey> ||
                      std::is_same_v<T, SecretValue>) {
          return SameBytes(x.bytes, y.bytes);
        } else if constexpr (std::is_same_v<T, NistEcdhPublicKey>) {
          return x.curve() == y.curve() && x.point() == y.point();
        } else if constexpr (std::is_same_v<T, NistEcdhPrivateKey>) {
          return x.curve() == y.curve() && SameBytes(x.scalar(), y.scalar());
        } else if constexpr (std::is_same_v<T, EcdsaPublicKey>) {
          // The curve is part of the comparison because coordinates mean nothing without it.
          return x.curve() == y.curve() && x.x() == y.x() && x.y() == y.y();
        } else if constexpr (std::is_same_v<T, EcdsaPrivateKey>) {
          // The scalars are extracted for the comparison, and a failure on either side gives
          // false. A key whose scalar cannot be read is thus unequal even to itself.
          auto sx = crypto::EcPrivateScalar(x.pkey());
          auto sy = crypto::EcPrivateScalar(y.pkey());
          return x.curve() == y.curve() && sx && sy && SameBytes(*sx, *sy);
        } else if constexpr (std::is_same_v<T, RsaPublicKey> ||
                             std::is_same_v<T, RsaPrivateKey>) {
          // Two RSA private keys are compared by their public halves, which is enough because the
          // modulus and public exponent determine the key pair.
          return crypto::PublicKeysEqual(x.pkey, y.pkey);
        } else if constexpr (std::is_same_v<T, MlDsaPublicKey> ||
                             std::is_same_v<T, MlDsaPrivateKey>) {
          return x.key == y.key;
        } else if constexpr (std::is_same_v<T, MlDsaWithSeed>) {
          return x.key == y.key && SameBytes(x.seed, y.seed);
        } else if constexpr (std::is_same_v<T, MlKemPublicKey>) {
          return x.set == y.set && x.encapsulation_key == y.encapsulation_key;
        } else if constexpr (std::is_same_v<T, MlKemPrivateKey>) {
          return x.set == y.set && x.decapsulation_key == y.decapsulation_key;
        } else if constexpr (std::is_same_v<T, MlKemWithSeed>) {
          return x.set == y.set && x.decapsulation_key == y.decapsulation_key &&
                 SameBytes(x.seed, y.seed);
        } else if constexpr (std::is_same_v<T, SlhDsaPublicKey> ||
                             std::is_same_v<T, SlhDsaPrivateKey>) {
          return x == y;
        } else if constexpr (std::is_same_v<T, AesGcmCipher>) {
          // The cipher is compared by its behavior and not by its key. Key size is tested first,
          // so an AES-128 and an AES-256 cipher differ without sealing anything.
          return x.cipher.KeySize() == y.cipher.KeySize() &&
                 CipherTag(x.cipher) == CipherTag(y.cipher);
        } else if constexpr (std::is_same_v<T, Secp256k1PrivateKey>) {
          return SameBytes(x.Bytes(), y.Bytes());
        } else {
          static_assert(sizeof(T) == 0, "key kind without equality");
        }
      },
      a);
}

// Derives the public half by the means each type offers: computing it, asking the key's own
// method, or copying a stored part. Kinds without a branch, among them public keys, ciphers and
// SecretValue, fail with a message such as "AES-GCM cipher has no public key".
Result<RuntimeKey> PublicKeyOf(const RuntimeKey& private_key) {
  return std::visit(
      [](const auto& k) -> Result<RuntimeKey> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, X25519Key>) {
          QO_ASSIGN_OR_RETURN(Bytes pub, crypto::X25519PublicKey(k.bytes));
          // X25519Key is the type for both halves. The input is taken as the private scalar, and
          // the result has the same type but holds the public value, so the caller has to keep
          // track of which one it has.
          return X25519Key{crypto::ToSecure(pub)};
        } else if constexpr (std::is_same_v<T, X448Key>) {
          QO_ASSIGN_OR_RETURN(Bytes pub, crypto::X448PublicKey(k.bytes));
          return X448Key{crypto::ToSecure(pub)};
        } else if constexpr (std::is_same_v<T, NistEcdhPrivateKey>) {
          // Public() returns a Result here, so it is unwrapped and the key is wrapped again as a
          // RuntimeKey.
          QO_ASSIGN_OR_RETURN(NistEcdhPublicKey pub, k.Public());
          return pub;
        } else if constexpr (std::is_same_v<T, Ed25519PrivateKey> ||
                             std::is_same_v<T, Ed448PrivateKey> ||
                             std::is_same_v<T, EcdsaPrivateKey> ||
                             std::is_same_v<T, RsaPrivateKey> ||
                             std::is_same_v<T, Secp256k1PrivateKey>) {
          return k.Public();
        } else if constexpr (std::is_same_v<T, MlDsaPrivateKey> ||
                             std::is_same_v<T, MlDsaWithSeed>) {
          return MlDsaPublicKey{k.key.public_key()};
        } else if constexpr (std::is_same_v<T, MlKemPrivateKey> ||
                             std::is_same_v<T, MlKemWithSeed>) {
          return MlKemPublicKey{k.set, k.encapsulation_key};
        } else if constexpr (std::is_same_v<T, SlhDsaPrivateKey>) {
          return k.PublicKey();
        } else {
          return Failf("{} has no public key", KindName(k));
        }
      },
      private_key);
}

// Picks the key type from the algorithm recorded in the handle. An algorithm without a case is an
// error, never a guess.
Result<RuntimeKey> RuntimePublicFromPkey(const crypto::Pkey& key) {
  switch (key.BaseId()) {
    // An EC handle does not say whether it is meant for signing or key agreement, and it becomes
    // an ECDSA key here. NIST ECDH keys are built through NistEcdhPublicKey::FromPoint instead.
    case EVP_PKEY_EC: {
      QO_ASSIGN_OR_RETURN(EcdsaPublicKey pub, EcdsaPublicKey::FromPkey(key));
      return pub;
    }
    case EVP_PKEY_RSA:
      return RsaPublicKey{key};
    case EVP_PKEY_ED25519: {
      QO_ASSIGN_OR_RETURN(Bytes raw, RawPublic(key));
      return Ed25519PublicKey{std::move(raw)};
    }
    case EVP_PKEY_ED448: {
      QO_ASSIGN_OR_RETURN(Bytes raw, RawPublic(key));
      return Ed448PublicKey{std::move(raw)};
    }
    case EVP_PKEY_X25519: {
      QO_ASSIGN_OR_RETURN(Bytes raw, RawPublic(key));
      return X25519Key{crypto::ToSecure(raw)};
    }
    case EVP_PKEY_X448: {
      QO_ASSIGN_OR_RETURN(Bytes raw, RawPublic(key));
      return X448Key{crypto::ToSecure(raw)};
    }
    default:
      return Fail(Error::New("unsupported public key type"));
  }
}

// The private counterpart of RuntimePublicFromPkey, with the same cases. X25519 and X448 scalars
// are used as OpenSSL returns them, while the Ed25519 and Ed448 ones need a further step.
Result<RuntimeKey> RuntimePrivateFromPkey(const crypto::Pkey& key) {
  switch (key.BaseId()) {
    case EVP_PKEY_EC: {
      QO_ASSIGN_OR_RETURN(EcdsaPrivateKey k, EcdsaPrivateKey::FromPkey(key));
      return k;
    }
    case EVP_PKEY_RSA:
      return RsaPrivateKey{key};
    case EVP_PKEY_ED25519: {
      // OpenSSL hands out the 32-byte seed, but Ed25519PrivateKey::Public() expects the public key
      // in the second half. Storing the seed alone would make it return part of the seed.
      QO_ASSIGN_OR_RETURN(SecureBytes seed, RawPrivate(key));
      QO_ASSIGN_OR_RETURN(SecureBytes full,
                          crypto::Ed25519PrivateKeyFromSeed(seed));
      return Ed25519PrivateKey{std::move(full)};
    }
    case EVP_PKEY_ED448: {
      QO_ASSIGN_OR_RETURN(SecureBytes seed, RawPrivate(key));
      QO_ASSIGN_OR_RETURN(SecureBytes full,
                          crypto::Ed448PrivateKeyFromSeed(seed));
      return Ed448PrivateKey{std::move(full)};
    }
    case EVP_PKEY_X25519: {
      QO_ASSIGN_OR_RETURN(SecureBytes raw, RawPrivate(key));
      return X25519Key{std::move(raw)};
    }
    case EVP_PKEY_X448: {
      QO_ASSIGN_OR_RETURN(SecureBytes raw, RawPrivate(key));
      return X448Key{std::move(raw)};
    }
    default:
      return Fail(Error::New("unsupported private key type"));
  }
}

// Besides the text, the error carries both names in a KindMismatch payload, so a caller can tell
// what was expected and what came without parsing the message. The names are copied into strings
// because the views may not outlive the call.
Error WrongKindError(std::string_view expected, std::string_view got) {
  return Errorf("expected {} but got: {}", expected, got)
      .WithPayload(KindMismatch{std::string(expected), std::string(got)});
}

// The prefix is put directly before "must", so it has to bring its own trailing space: "key " and
// 32 give "key must be of 32 bytes". An empty prefix works as well.
Error WrongLengthError(std::string_view prefix, size_t size) {
  return Errorf("{}must be of {} bytes", prefix, size);
}

}  // namespace qo::keys
