/*
 * Converts private keys between their in-memory variant and a serialized form made of a spec and
 * bytes. Both directions branch on the spec: writing demands a key of the type and parameters it
 * declares, and reading lets it decide how the bytes are decoded. The two sides must stay in step,
 * since EdDSA, ML-DSA and ML-KEM keys are stored as seeds and expanded again on reading, while RSA
 * keys travel as PKCS #8. AES keys and secrets without a spec can be read here but not written.
 */
#include "keys/model/private_key.h"

#include <fmt/format.h>

#include "crypto/eddsa.h"
#include "keys/model/spec_params.h"

namespace qo::keys {

namespace {

// The bytes mostly do not say what they are, so the spec travels with them. The is_public flag set
// here is the one PrivateSerializedKeyToRuntime tests before it decodes anything.
keysv1::SerializedKey MakePrivate(const keysv1::Spec& spec, ByteView data) {
  keysv1::SerializedKey out;
  out.set_data(data.data(), data.size());
  *out.mutable_spec() = spec;
  out.set_is_public(false);
  return out;
}

// The returned pointer points into the caller's variant, so it holds only while that variant lives
// and keeps the same alternative. A mismatch gives an error naming both the wanted and the actual
// kind.
template <typename T>
Result<const T*> Expect(const RuntimeKey& key, std::string_view expected) {
  const T* k = std::get_if<T>(&key);
  if (k == nullptr) return Fail(WrongKindError(expected, KindName(key)));
  return k;
}

Status CheckSize(size_t got, size_t size) {
  if (got != size) return Fail(WrongLengthError("key ", size));
  return Ok();
}

// n must not exceed the size of bytes, or the range runs past the end. The callers check the full
// key length first.
SecureBytes Prefix(const SecureBytes& bytes, size_t n) {
  return SecureBytes(bytes.begin(),
                     bytes.begin() + static_cast<ptrdiff_t>(n));
}

Result<SecureBytes> EcdhPrivateData(crypto::NistCurve declared,
                                    const RuntimeKey& key) {
  QO_ASSIGN_OR_RETURN(const NistEcdhPrivateKey* k,
                      Expect<NistEcdhPrivateKey>(key, "NIST ECDH private key"));
  // Compared before the length, so a P-256 key under a P-384 spec is reported as a curve mismatch
  // and not as a wrong size.
  if (k->curve() != declared) {
    return Failf("ECDH private key is on {}, spec declares {}",
                 crypto::CurveName(k->curve()), crypto::CurveName(declared));
  }
  // The scalar has a fixed width: on P-521 it must be 66 bytes even when its value is small,
  // leading zeros included.
  QO_TRY(CheckSize(k->scalar().size(), crypto::CurveScalarSize(declared)));
  return k->scalar();
}

Result<SecureBytes> RsaPrivateData(const RuntimeKey& key) {
  QO_ASSIGN_OR_RETURN(const RsaPrivateKey* k,
                      Expect<RsaPrivateKey>(key, "RSA private key"));
  // The OpenSSL wrapper can hold other kinds of key, and PKCS #8 can encode them too, so without
  // this test an EC key in this struct would be written under an RSA spec.
  if (k->pkey.BaseId() != EVP_PKEY_RSA) {
    return Fail(Error::New("RSA private key holds no RSA key"));
  }
  return crypto::MarshalPkcs8(k->pkey);
}

// Writes secp256k1 keys as their own bytes and NIST keys through the EC marshaller. Its errors, an
// unsupported curve included, do not set the caller's unsupported flag and so come out wrapped as
// a failure to serialize.
Result<SecureBytes> EcdsaPrivateData(keysv1::ECDSA value,
                                     const RuntimeKey& key) {
  if (value == keysv1::ECDSA_SEC_P256K1) {
    if (const auto* k = std::get_if<Secp256k1PrivateKey>(&key)) {
      return k->Bytes();
    }
    // A scalar of another curve is no secp256k1 key: written here, it
    // would read back as a different key, or none.
    if (const auto* k = std::get_if<EcdsaPrivateKey>(&key)) {
      return Failf("ECDSA private key is on {}, spec declares {}",
                   crypto::CurveName(k->curve()),
                   EcCurveName(EcCurve::kSecp256k1));
    }
    return Fail(WrongKindError("Secp256k1PrivateKey", KindName(key)));
  }
  if (value != keysv1::ECDSA_NIST_P256 && value != keysv1::ECDSA_NIST_P384 &&
      value != keysv1::ECDSA_NIST_P521) {
    return Failf("unsupported ecdsa curve: {}", EcdsaText(value));
  }
  // Resolved here but tested only after the kind of key, so a key of the wrong kind is reported
  // first.
  auto declared = NistCurveFromEcdsa(value);
  QO_ASSIGN_OR_RETURN(const EcdsaPrivateKey* k,
                      Expect<EcdsaPrivateKey>(key, "ECDSA private key"));
  if (!declared) {
    return Fail(Wrap(declared.error(), "resolving declared ECDSA curve"));
  }
  if (k->curve() != *declared) {
    return Failf("ECDSA private key is on {}, spec declares {}",
                 crypto::CurveName(k->curve()), crypto::CurveName(*declared));
  }
  // EcdsaFromPrivateData tries the EC private key encoding before PKCS #8.
  return crypto::MarshalEcPrivateKey(k->pkey());
}

Result<SecureBytes> SlhDsaPrivateData(keysv1::SLHDSA value,
                                      const RuntimeKey& key) {
  QO_ASSIGN_OR_RETURN(const SlhDsaPrivateKey* k,
                      Expect<SlhDsaPrivateKey>(key, "SLH-DSA private key"));
  QO_ASSIGN_OR_RETURN(crypto::SlhDsaParams declared, SlhDsaIdFromSpec(value));
  if (k->params != declared) {
    return Failf("SLH-DSA private key is {}, spec declares {}",
                 crypto::SlhDsaName(k->params), crypto::SlhDsaName(declared));
  }
  size_t n = crypto::SlhDsaN(declared);
  // Each part is measured on its own because the encoding joins them: with n = 16, parts of 15,
  // 17, 16 and 16 bytes would still add up to the 64 bytes expected but would be split in the
  // wrong places on reading.
  if (k->sk_seed.size() != n || k->sk_prf.size() != n ||
      k->pk_seed.size() != n || k->pk_root.size() != n) {
    return Fail(WrongLengthError("key ", 4 * n));
  }
  return k->Encode();
}

// Picks the bytes to store for the key under the spec. Errors that go through spec_error set
// *unsupported; the others leave it untouched, so the caller must start it at false. The caller
// uses the flag to choose the wording of the error.
Result<SecureBytes> PrivateData(const keysv1::Spec& spec,
                                const RuntimeKey& key, bool* unsupported) {
  auto spec_error = [&](Error e) -> Result<SecureBytes> {
    *unsupported = true;
    return Fail(std::move(e));
  };
  switch (spec.union_case()) {
    case keysv1::Spec::kDiffieHellman: {
      const auto& dh = spec.diffie_hellman();
      if (dh.union_case() != keysv1::DiffieHellmanSpec::kEcdh) {
        return spec_error(Errorf("unsupported diffie hellman spec {}",
                                 SpecMemberName(dh)));
      }
      const auto& ecdh = dh.ecdh();
      // X25519 and X448 are settled before EcdhCurve is asked, because they are not NIST curves
      // and are stored as raw key bytes.
      if (ecdh.union_case() == keysv1::ECDHSpec::kX25519) {
        QO_ASSIGN_OR_RETURN(const X25519Key* k,
                            Expect<X25519Key>(key, "X25519 key"));
        QO_TRY(CheckSize(k->bytes.size(), crypto::kX25519KeySize));
        return k->bytes;
      }
      if (ecdh.union_case() == keysv1::ECDHSpec::kX448) {
        QO_ASSIGN_OR_RETURN(const X448Key* k, Expect<X448Key>(key, "X448 key"));
        QO_TRY(CheckSize(k->bytes.size(), crypto::kX448KeySize));
        return k->bytes;
      }
      auto curve = EcdhCurve(ecdh);
      if (!curve) {
        return spec_error(Errorf("unsupported spec {}", SpecMemberName(spec)));
      }
      return EcdhPrivateData(*curve, key);
    }
    case keysv1::Spec::kSignature: {
      const auto& sig = spec.signature();
      switch (sig.union_case()) {
        case keysv1::SignatureSpec::kEddsa:
          if (sig.eddsa().has_ed25519()) {
            QO_ASSIGN_OR_RETURN(
                const Ed25519PrivateKey* k,
                Expect<Ed25519PrivateKey>(key, "Ed25519 private key"));
            QO_TRY(CheckSize(k->bytes.size(), crypto::kEd25519PrivateKeySize));
            // Only the leading seed is stored. PrivateKeyFromData takes exactly that length and
            // derives the full key from it, so storing the whole in-memory key would make it
            // unreadable there.
            return Prefix(k->bytes, crypto::kEd25519SeedSize);
          }
          if (sig.eddsa().has_ed448()) {
            QO_ASSIGN_OR_RETURN(
                const Ed448PrivateKey* k,
                Expect<Ed448PrivateKey>(key, "Ed448 private key"));
            QO_TRY(CheckSize(k->bytes.size(), crypto::kEd448PrivateKeySize));
            return Prefix(k->bytes, crypto::kEd448SeedSize);
          }
          return spec_error(
              Errorf("unsupported spec {}", SpecMemberName(spec)));
        case keysv1::SignatureSpec::kSlhdsa:
          return SlhDsaPrivateData(sig.slhdsa(), key);
        case keysv1::SignatureSpec::kRsa:
          return RsaPrivateData(key);
        case keysv1::SignatureSpec::kEcdsa:
          return EcdsaPrivateData(sig.ecdsa(), key);
        case keysv1::SignatureSpec::kMldsa: {
          auto params = MlDsaParamsOf(sig.mldsa());
          if (!params) {
            return spec_error(
                Errorf("unsupported spec {}", SpecMemberName(spec)));
          }
          const auto* k = std::get_if<MlDsaWithSeed>(&key);
          // The parameter set counts as part of the kind: an ML-DSA-65 key under an ML-DSA-87 spec
          // is refused like a key of another algorithm. The null test must stay first, as it
          // guards the dereference.
          if (k == nullptr || k->key.params() != *params) {
            return Fail(WrongKindError(MlDsaWithSeedName(*params),
                                       KindName(key)));
          }
          QO_TRY(CheckSize(k->seed.size(), crypto::mldsa::kSeedSize));
          // The seed is enough, since the reader rebuilds the key from it and the set in the spec.
          return k->seed;
        }
        default:
          return spec_error(Errorf("unsupported signature spec {}",
                                   SpecMemberName(sig)));
      }
    }
    case keysv1::Spec::kKeyEncapsulation: {
      const auto& kem = spec.key_encapsulation();
      if (kem.union_case() != keysv1::KeyEncapsulationSpec::kMlkem) {
        return spec_error(Errorf("unsupported key encapsulation spec {}",
                                 SpecMemberName(kem)));
      }
      auto set = MlKemSetOf(kem.mlkem());
      if (!set) {
        return spec_error(Errorf("unsupported spec {}", SpecMemberName(spec)));
      }
      const auto* k = std::get_if<MlKemWithSeed>(&key);
      // Seeds have the same length in every ML-KEM set, so a mismatch missed here would not show
      // in the stored bytes: they would read back as a key of another set.
      if (k == nullptr || k->set != *set) {
        return Fail(WrongKindError(MlKemWithSeedName(*set), KindName(key)));
      }
      QO_TRY(CheckSize(k->seed.size(), crypto::mlkem::kSeedSize));
      return k->seed;
    }
    case keysv1::Spec::kAsymmetricEncryption: {
      const auto& asym = spec.asymmetric_encryption();
      if (asym.union_case() != keysv1::AsymmetricEncryptionSpec::kRsa) {
        return spec_error(Errorf("unsupported asymmetric encryption spec {}",
                                 SpecMemberName(asym)));
      }
      // The bytes have the same form as for an RSA signature key; the spec alone records that this
      // one is for encryption.
      return RsaPrivateData(key);
    }
    // An unset spec ends here too, so a SecretValue read without a spec cannot be written back
    // this way.
    default:
      return spec_error(Errorf("unsupported spec {}", SpecMemberName(spec)));
  }
}

Result<RuntimeKey> FromPkcs8(ByteView data) {
  QO_ASSIGN_OR_RETURN(crypto::Pkey pkey, crypto::ParsePkcs8(data));
  return RuntimePrivateFromPkey(pkey);
}

// Reads the form EcdsaPrivateData writes and, for the NIST curves, PKCS #8 as well. Whichever
// parser succeeds, the key must then lie on the curve the spec declares.
Result<RuntimeKey> EcdsaFromPrivateData(keysv1::ECDSA value, ByteView data) {
  if (value == keysv1::ECDSA_SEC_P256K1) {
    auto key = Secp256k1PrivateKey::New(data);
    if (!key) return Fail(Wrap(key.error(), "parsing secp256k1 private key"));
    return std::move(*key);
  }
  if (value != keysv1::ECDSA_NIST_P256 && value != keysv1::ECDSA_NIST_P384 &&
      value != keysv1::ECDSA_NIST_P521) {
    return Failf("unsupported ecdsa curve: {}", EcdsaText(value));
  }
  QO_ASSIGN_OR_RETURN(crypto::NistCurve declared, NistCurveFromEcdsa(value));
  auto pkey = crypto::ParseEcPrivateKey(data);
  // A SEC 1 key that decodes but is not a valid key is refused as it is;
  // only bytes that are not SEC 1 at all are read as PKCS #8.
  if (!pkey && Is(pkey.error(), crypto::kErrInvalidEcPrivateKey)) {
    return Fail(Wrap(std::move(pkey).error(), "parsing ECDSA private key"));
  }
  if (!pkey) {
    // This overwrites the first result, so when both parsers fail the caller sees the PKCS #8
    // error.
    pkey = crypto::ParsePkcs8(data);
    if (!pkey) return Fail(Wrap(pkey.error(), "parsing ECDSA private key"));
    if (pkey->BaseId() != EVP_PKEY_EC) {
      // PKCS #8 may carry a key of another algorithm. It is converted only to name its kind in the
      // error, and one that cannot be converted is called an unknown key.
      auto parsed = RuntimePrivateFromPkey(*pkey);
      return Fail(WrongKindError("ECDSA private key",
                                 parsed ? KindName(*parsed) : "unknown key"));
    }
  }
  // An EC key may lie on a curve outside the NIST three, which has no value to compare with the
  // declared one and so gets its own error.
  auto curve = crypto::CurveOf(*pkey);
  if (!curve) {
    return Failf(
        "ECDSA private key is on an unsupported curve, spec declares {}",
        crypto::CurveName(declared));
  }
  // The encoded key brings its own curve, so a P-384 key parses cleanly under a P-256 spec and is
  // caught only by this comparison.
  if (*curve != declared) {
    return Failf("ECDSA private key is on {}, spec declares {}",
                 crypto::CurveName(*curve), crypto::CurveName(declared));
  }
  QO_ASSIGN_OR_RETURN(EcdsaPrivateKey key, EcdsaPrivateKey::FromPkey(*pkey));
  return key;
}

}  // namespace

Result<keysv1::SerializedKey> PrivateRuntimeToSerializedKey(
    const keysv1::Spec& spec, const RuntimeKey& key) {
  bool unsupported = false;
  auto data = PrivateData(spec, key, &unsupported);
  if (!data) {
    // Errors flagged as unsupported already describe the spec and go out as they are; the rest
    // gain context first.
    if (unsupported) return Fail(std::move(data).error());
    return Fail(Wrap(std::move(data).error(), "failed to serialize key"));
  }
  return MakePrivate(spec, *data);
}

Result<RuntimeKey> PrivateSerializedKeyToRuntime(
    const keysv1::SerializedKey& key) {
  // A public key read as a private one would be taken for a secret.
  if (key.is_public()) return Fail(Error::New("not a private key"));
  // The view borrows the message's bytes without copying, so key must outlive the call.
  ByteView data(reinterpret_cast<const uint8_t*>(key.data().data()),
                key.data().size());
  return PrivateKeyFromData(key.spec(), data);
}

// Reads the bytes as the spec directs. Lengths are tested against the seed or key size wherever
// the bytes are raw, and structured encodings are left to their parsers.
Result<RuntimeKey> PrivateKeyFromData(const keysv1::Spec& spec, ByteView data) {
  // Without a spec there is nothing to check the bytes against, so they are kept as an opaque
  // secret of whatever length.
  if (spec.union_case() == keysv1::Spec::UNION_NOT_SET) {
    return SecretValue{crypto::ToSecure(data)};
  }
  switch (spec.union_case()) {
    case keysv1::Spec::kSymmetricEncryption: {
      const auto& sym = spec.symmetric_encryption();
      if (sym.union_case() != keysv1::SymmetricEncryptionSpec::kAes) {
        return Failf("unsupported symmetric encryption spec {}",
                     SpecMemberName(sym));
      }
      // The key bytes are judged before the block mode, so when both are bad the error is about
      // the key.
      QO_ASSIGN_OR_RETURN(crypto::AesGcm cipher, crypto::AesGcm::New(data));
      if (!sym.aes().block_mode().has_gcm()) {
        return Failf("unsupported spec {}", SpecMemberName(spec));
      }
      return AesGcmCipher{std::move(cipher)};
    }
    case keysv1::Spec::kSignature: {
      const auto& sig = spec.signature();
      switch (sig.union_case()) {
        case keysv1::SignatureSpec::kEddsa:
          if (sig.eddsa().has_ed25519()) {
            // Only the 32-byte seed is accepted; the expanded form held in memory is refused.
            if (data.size() != crypto::kEd25519SeedSize) {
              return Fail(
                  WrongLengthError("private key ", crypto::kEd25519SeedSize));
            }
            QO_ASSIGN_OR_RETURN(SecureBytes full,
                                crypto::Ed25519PrivateKeyFromSeed(data));
            return Ed25519PrivateKey{std::move(full)};
          }
          if (sig.eddsa().has_ed448()) {
            if (data.size() != crypto::kEd448SeedSize) {
              return Fail(
                  WrongLengthError("private key ", crypto::kEd448SeedSize));
            }
            QO_ASSIGN_OR_RETURN(SecureBytes full,
                                crypto::Ed448PrivateKeyFromSeed(data));
            return Ed448PrivateKey{std::move(full)};
          }
          return Failf("unsupported spec {}", SpecMemberName(spec));
        case keysv1::SignatureSpec::kSlhdsa: {
          QO_ASSIGN_OR_RETURN(crypto::SlhDsaParams params,
                              SlhDsaIdFromSpec(sig.slhdsa()));
          // The parameter set has to come from the spec, because length does not settle it:
          // SLH-DSA-SHA2-128s and SLH-DSA-SHAKE-128f private keys are both 64 bytes.
          QO_ASSIGN_OR_RETURN(SlhDsaPrivateKey k,
                              crypto::DecodeSlhDsaPrivateKey(params, data));
          return k;
        }
        case keysv1::SignatureSpec::kRsa:
          return FromPkcs8(data);
        case keysv1::SignatureSpec::kEcdsa:
          return EcdsaFromPrivateData(sig.ecdsa(), data);
        case keysv1::SignatureSpec::kMldsa: {
          auto params = MlDsaParamsOf(sig.mldsa());
          if (!params) return Failf("unsupported spec {}", SpecMemberName(spec));
          // ML-DSA seeds are 32 bytes in all three sets, so this catches damaged input but not a
          // wrong set; the set is taken from the spec.
          if (data.size() != crypto::mldsa::kSeedSize) {
            return Failf("{} seed is {} bytes, want {}",
                         crypto::mldsa::Name(*params), data.size(),
                         crypto::mldsa::kSeedSize);
          }
          QO_ASSIGN_OR_RETURN(MlDsaWithSeed k,
                              MlDsaWithSeed::FromSeed(*params, data));
          return k;
        }
        default:
          return Failf("unsupported signature spec {}", SpecMemberName(sig));
      }
    }
    case keysv1::Spec::kKeyEncapsulation: {
      const auto& kem = spec.key_encapsulation();
      if (kem.union_case() != keysv1::KeyEncapsulationSpec::kMlkem) {
        return Failf("unsupported key encapsulation spec {}",
                     SpecMemberName(kem));
      }
      // The length is tested before the set is resolved, so a short seed under an unsupported set
      // is reported as a length error.
      if (data.size() != crypto::mlkem::kSeedSize) {
        return Failf("expected seed len to be 64 was {}", data.size());
      }
      auto set = MlKemSetOf(kem.mlkem());
      if (!set) return Failf("unsupported spec {}", SpecMemberName(spec));
      QO_ASSIGN_OR_RETURN(MlKemWithSeed k, MlKemWithSeed::FromSeed(*set, data));
      return k;
    }
    case keysv1::Spec::kDiffieHellman: {
      const auto& dh = spec.diffie_hellman();
      if (dh.union_case() != keysv1::DiffieHellmanSpec::kEcdh) {
        return Failf("unsupported diffie hellman spec {}", SpecMemberName(dh));
      }
      const auto& ecdh = dh.ecdh();
      if (ecdh.union_case() == keysv1::ECDHSpec::kX25519) {
        // X25519 takes any 32-byte string as a scalar, so length is the only test. The NIST
        // scalars below can also be refused for their value.
        if (data.size() != crypto::kX25519KeySize) {
          return Fail(WrongLengthError("key ", crypto::kX25519KeySize));
        }
        return X25519Key{crypto::ToSecure(data)};
      }
      if (ecdh.union_case() == keysv1::ECDHSpec::kX448) {
        if (data.size() != crypto::kX448KeySize) {
          return Fail(WrongLengthError("key ", crypto::kX448KeySize));
        }
        return X448Key{crypto::ToSecure(data)};
      }
      auto curve = EcdhCurve(ecdh);
      if (!curve) return Failf("unsupported spec {}", SpecMemberName(spec));
      auto k = NistEcdhPrivateKey::FromScalar(*curve, data);
      if (!k) {
        return Fail(Wrapf(k.error(), "parsing {} ECDH private key",
                          CompactCurveName(*curve)));
      }
      // Moves the key out of its own Result into the variant, so the scalar is not copied
      // needlessly.
      return std::move(*k);
    }
    case keysv1::Spec::kAsymmetricEncryption: {
      const auto& asym = spec.asymmetric_encryption();
      if (asym.union_case() != keysv1::AsymmetricEncryptionSpec::kRsa) {
        return Failf("unsupported asymmetric encryption spec {}",
                     SpecMemberName(asym));
      }
      // Decoded just like an RSA signature key, matching what PrivateData writes for both specs.
      return FromPkcs8(data);
    }
    default:
      return Failf("unsupported spec {}", SpecMemberName(spec));
  }
}

}  // namespace qo::keys
