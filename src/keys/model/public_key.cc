/*
 * Turns in-memory public keys into SerializedKey messages and back, with the Spec deciding the
 * byte form in both directions. Writing goes from PublicRuntimeToSerializedKey into PublicData,
 * which walks the nested spec unions, checks the key against the declared type and gives the bytes
 * that MakePublic packs. Reading goes through PublicSerializedKeyToRuntime, whose switch mirrors
 * the one in PublicData, so a key type added to one needs its counterpart in the other. Nothing is
 * kept between calls; PublicData reports to its caller through the result and the `unsupported`
 * flag.
 */
#include "keys/model/public_key.h"

#include <fmt/format.h>

#include "crypto/eddsa.h"
#include "keys/model/spec_params.h"

namespace qo::keys {

namespace {

// Copies both the spec and the bytes into the message, so neither argument has to outlive the
// call. The flag matters as much as the data: PublicSerializedKeyToRuntime refuses a message
// without it.
keysv1::SerializedKey MakePublic(const keysv1::Spec& spec, ByteView data) {
  keysv1::SerializedKey out;
  out.set_data(data.data(), data.size());
  *out.mutable_spec() = spec;
  out.set_is_public(true);
  return out;
}

// Narrows the variant to one key type, or fails with an error naming both the wanted and the held
// kind. The pointer refers into `key`, so it is valid only while the caller's RuntimeKey lives and
// holds the same value.
template <typename T>
Result<const T*> Expect(const RuntimeKey& key, std::string_view expected) {
  const T* k = std::get_if<T>(&key);
  if (k == nullptr) return Fail(WrongKindError(expected, KindName(key)));
  return k;
}

// The bytes of a fixed-size value, refused when the key holds another size.
Status CheckSize(ByteView bytes, size_t size) {
  if (bytes.size() != size) return Fail(WrongLengthError("key ", size));
  return Ok();
}

// The point goes out as the key object stores it, so no encoding happens here. The curve has to
// match first because a bare point does not name its curve, and the reader takes the curve from
// the spec alone.
Result<Bytes> EcdhPublicData(crypto::NistCurve declared,
                             const RuntimeKey& key) {
  QO_ASSIGN_OR_RETURN(const NistEcdhPublicKey* k,
                      Expect<NistEcdhPublicKey>(key, "NIST ECDH public key"));
  if (k->curve() != declared) {
    return Failf("ECDH public key is on {}, spec declares {}",
                 crypto::CurveName(k->curve()), crypto::CurveName(declared));
  }
  return k->point();
}

Result<Bytes> RsaPublicData(const RuntimeKey& key) {
  QO_ASSIGN_OR_RETURN(const RsaPublicKey* k,
                      Expect<RsaPublicKey>(key, "RSA public key"));
  // RsaPublicKey wraps whatever Pkey it is given, so its type does not prove what is inside.
  // Without this test an EC key in the wrapper would be written as an EC SubjectPublicKeyInfo
  // under an RSA spec.
  if (k->pkey.BaseId() != EVP_PKEY_RSA) {
    return Fail(Error::New("RSA public key holds no RSA key"));
  }
  return crypto::MarshalPkix(k->pkey);
}

// The secp256k1 branch assembles its bytes by hand and returns; the NIST curves share the path
// below it, which ends in MarshalPkix.
Result<Bytes> EcdsaPublicData(keysv1::ECDSA value, const RuntimeKey& key) {
  if (value == keysv1::ECDSA_SEC_P256K1) {
    QO_ASSIGN_OR_RETURN(const EcdsaPublicKey* k,
                        Expect<EcdsaPublicKey>(key, "ECDSA public key"));
    // A key on another curve would be written as a point that reads back
    // as a different key, or none.
    if (k->curve() != EcCurve::kSecp256k1) {
      return Failf("ECDSA public key is on {}, spec declares {}",
                   EcCurveName(k->curve()), EcCurveName(EcCurve::kSecp256k1));
    }
    // Both coordinates must be padded to the full 32 bytes: a shorter x would give fewer than the
    // 33 bytes of a compressed point. The check also guarantees that y().back() below has a byte
    // to read.
    if (k->x().size() != 32 || k->y().size() != 32 || k->y().empty()) {
      return Fail(Error::New("secp256k1 public key of the wrong size"));
    }
    Bytes out;
    out.reserve(33);
    // The prefix carries the parity of y, which together with x is enough to recover y on the
    // curve. The last byte is the least significant one: a y ending in 0x07 is odd and gives 0x03,
    // a y ending in 0x04 is even and gives 0x02.
    out.push_back((k->y().back() & 1) ? 0x03 : 0x02);
    out.insert(out.end(), k->x().begin(), k->x().end());
    return out;
  }
  // An enum number outside the named curves stops here, before the key is looked at, so the lookup
  // below is asked about NIST curves only.
  if (value != keysv1::ECDSA_NIST_P256 && value != keysv1::ECDSA_NIST_P384 &&
      value != keysv1::ECDSA_NIST_P521) {
    return Failf("unknown ECDSA curve: {}", EcdsaText(value));
  }
  auto declared = NistCurveFromEcdsa(value);
  QO_ASSIGN_OR_RETURN(const EcdsaPublicKey* k,
                      Expect<EcdsaPublicKey>(key, "ECDSA public key"));
  // The lookup's error is held back until the key's type has been checked, so a key of the wrong
  // kind is reported as such first.
  if (!declared) {
    return Fail(Wrap(declared.error(), "resolving declared ECDSA curve"));
  }
  // FromNist converts the declared curve to EcCurve, the enum that also has kSecp256k1, so the two
  // can be compared. A P-384 key under a P-256 spec stops here; written out, it would name its own
  // curve and EcdsaFromPublicData would refuse it.
  if (k->curve() != FromNist(*declared)) {
    return Failf("ECDSA public key is on {}, spec declares {}",
                 EcCurveName(k->curve()), crypto::CurveName(*declared));
  }
  return crypto::MarshalPkix(k->pkey());
}

Result<Bytes> SlhDsaPublicData(keysv1::SLHDSA value, const RuntimeKey& key) {
  QO_ASSIGN_OR_RETURN(const SlhDsaPublicKey* k,
                      Expect<SlhDsaPublicKey>(key, "SLH-DSA public key"));
  // The parameter set is not in the bytes: written under another set, the
  // key would read back as a different key.
  QO_ASSIGN_OR_RETURN(crypto::SlhDsaParams declared, SlhDsaIdFromSpec(value));
  if (k->params != declared) {
    return Failf("SLH-DSA public key is {}, spec declares {}",
                 crypto::SlhDsaName(k->params), crypto::SlhDsaName(declared));
  }
  // n is the length of one component and the key is two of them. With n = 16, seed and root need
  // 16 bytes each and the error names the total, 32. Testing the sum would not do: parts of 15 and
  // 17 bytes also add up to 32, but would be split in the wrong place on reading.
  size_t n = crypto::SlhDsaN(declared);
  if (k->pk_seed.size() != n || k->pk_root.size() != n) {
    return Fail(WrongLengthError("key ", 2 * n));
  }
  return k->Encode();
}

// Type and parameter set are tested together, so an ML-DSA-44 key under an ML-DSA-65 spec gets the
// same kind error as an RSA key would. KindName includes the set's number, so the expected and
// actual names still differ in the message.
Result<Bytes> MlDsaPublicData(crypto::mldsa::Params params,
                              const RuntimeKey& key) {
  const MlDsaPublicKey* k = std::get_if<MlDsaPublicKey>(&key);
  if (k == nullptr || k->key.params() != params) {
    return Fail(WrongKindError(MlDsaPublicName(params), KindName(key)));
  }
  // Held in a local so that begin() and end() are taken from one object.
  auto bytes = k->key.bytes();
  return Bytes(bytes.begin(), bytes.end());
}

Result<Bytes> MlKemPublicData(crypto::mlkem::ParameterSet set,
                              const RuntimeKey& key) {
  const MlKemPublicKey* k = std::get_if<MlKemPublicKey>(&key);
  if (k == nullptr || k->set != set) {
    return Fail(WrongKindError(MlKemPublicName(set), KindName(key)));
  }
  // The set and the key bytes are separate fields and could disagree, so the length is checked
  // against the set. The contents are not examined on writing; the reader runs
  // CheckEncapsulationKey.
  QO_TRY(CheckSize(k->encapsulation_key,
                   crypto::mlkem::EncapsulationKeySize(set)));
  return k->encapsulation_key;
}

// The bytes of the key in the form of key type `spec`. `unsupported` is set
// for failures that concern the key type alone, which are not wrapped.
Result<Bytes> PublicData(const keysv1::Spec& spec, const RuntimeKey& key,
                         bool* unsupported) {
  // Marks a failure as the spec's before returning it. The flag is set here and nowhere cleared,
  // so the caller must start it at false; errors from the helpers and the QO_ macros leave it
  // untouched and count as the key's.
  auto spec_error = [&](Error e) -> Result<Bytes> {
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
      if (ecdh.union_case() == keysv1::ECDHSpec::kX25519) {
        QO_ASSIGN_OR_RETURN(const X25519Key* k,
                            Expect<X25519Key>(key, "X25519 key"));
        QO_TRY(CheckSize(k->bytes, crypto::kX25519KeySize));
        // X25519Key keeps its value in SecureBytes, so it is copied into the Bytes that this
        // function returns. The Ed25519 and Ed448 public keys below already hold Bytes.
        return Bytes(k->bytes.begin(), k->bytes.end());
      }
      if (ecdh.union_case() == keysv1::ECDHSpec::kX448) {
        QO_ASSIGN_OR_RETURN(const X448Key* k, Expect<X448Key>(key, "X448 key"));
        QO_TRY(CheckSize(k->bytes, crypto::kX448KeySize));
        return Bytes(k->bytes.begin(), k->bytes.end());
      }
      auto curve = EcdhCurve(ecdh);
      // No curve means that the spec names something EcdhCurve does not map, whatever the key is,
      // so this goes through spec_error.
      if (!curve) {
        return spec_error(Errorf("unsupported spec {}", SpecMemberName(spec)));
      }
      return EcdhPublicData(*curve, key);
    }
    case keysv1::Spec::kSignature: {
      const auto& sig = spec.signature();
      switch (sig.union_case()) {
        case keysv1::SignatureSpec::kEddsa:
          if (sig.eddsa().has_ed25519()) {
            QO_ASSIGN_OR_RETURN(
                const Ed25519PublicKey* k,
                Expect<Ed25519PublicKey>(key, "Ed25519 public key"));
            QO_TRY(CheckSize(k->bytes, crypto::kEd25519PublicKeySize));
            return k->bytes;
          }
          if (sig.eddsa().has_ed448()) {
            QO_ASSIGN_OR_RETURN(
                const Ed448PublicKey* k,
                Expect<Ed448PublicKey>(key, "Ed448 public key"));
            QO_TRY(CheckSize(k->bytes, crypto::kEd448PublicKeySize));
            return k->bytes;
          }
          return spec_error(
              Errorf("unsupported spec {}", SpecMemberName(spec)));
        case keysv1::SignatureSpec::kSlhdsa:
          return SlhDsaPublicData(sig.slhdsa(), key);
        case keysv1::SignatureSpec::kRsa:
          return RsaPublicData(key);
        case keysv1::SignatureSpec::kEcdsa:
          return EcdsaPublicData(sig.ecdsa(), key);
        case keysv1::SignatureSpec::kMldsa: {
          auto params = MlDsaParamsOf(sig.mldsa());
          if (!params) {
            return spec_error(
                Errorf("unsupported spec {}", SpecMemberName(spec)));
          }
          return MlDsaPublicData(*params, key);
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
      return MlKemPublicData(*set, key);
    }
    case keysv1::Spec::kAsymmetricEncryption: {
      const auto& asym = spec.asymmetric_encryption();
      if (asym.union_case() != keysv1::AsymmetricEncryptionSpec::kRsa) {
        return spec_error(Errorf("unsupported asymmetric encryption spec {}",
                                 SpecMemberName(asym)));
      }
      return RsaPublicData(key);
    }
    // A spec with nothing chosen lands here too.
    default:
      return spec_error(Errorf("unsupported spec {}", SpecMemberName(spec)));
  }
}

Result<RuntimeKey> RsaFromPkix(ByteView data) {
  QO_ASSIGN_OR_RETURN(crypto::Pkey pkey, crypto::ParsePkix(data));
  return RuntimePublicFromPkey(pkey);
}

// The declared curve picks the parser. For the NIST curves the encoding names its own curve as
// well, so the two are compared before a key is built; a secp256k1 point names none, and there is
// nothing to compare.
Result<RuntimeKey> EcdsaFromPublicData(keysv1::ECDSA value, ByteView data) {
  if (value == keysv1::ECDSA_SEC_P256K1) {
    auto pub = secp256k1::ParsePublicKey(data);
    if (!pub) {
      return Fail(Wrap(pub.error(), "parsing secp256k1 compressed public key"));
    }
    return EcdsaPublicKey::FromSecp256k1(*pub);
  }
  if (value != keysv1::ECDSA_NIST_P256 && value != keysv1::ECDSA_NIST_P384 &&
      value != keysv1::ECDSA_NIST_P521) {
    return Failf("unsupported ECDSA curve: {}", EcdsaText(value));
  }
  QO_ASSIGN_OR_RETURN(crypto::NistCurve declared, NistCurveFromEcdsa(value));
  auto pkey = crypto::ParsePkix(data);
  if (!pkey) return Fail(Wrap(pkey.error(), "parsing ECDSA public key"));
  // The type is tested before the curve, since only an EC key has one. Converting the key serves
  // the message alone: an RSA key under a P-256 spec reads "expected ECDSA public key but got: RSA
  // public key", and a type the converter does not support reads "unknown key".
  if (pkey->BaseId() != EVP_PKEY_EC) {
    auto parsed = RuntimePublicFromPkey(*pkey);
    return Fail(WrongKindError("ECDSA public key",
                               parsed ? KindName(*parsed) : "unknown key"));
  }
  auto curve = crypto::CurveOf(*pkey);
  // An EC key can parse and still be on a curve that CurveOf does not recognize, so the message
  // can name the declared curve only.
  if (!curve) {
    return Failf("ECDSA public key is on an unsupported curve, spec declares {}",
                 crypto::CurveName(declared));
  }
  if (*curve != declared) {
    return Failf("ECDSA public key is on {}, spec declares {}",
                 crypto::CurveName(*curve), crypto::CurveName(declared));
  }
  QO_ASSIGN_OR_RETURN(EcdsaPublicKey k, EcdsaPublicKey::FromPkey(*pkey));
  return k;
}

}  // namespace

Result<keysv1::SerializedKey> PublicRuntimeToSerializedKey(
    const keysv1::Spec& spec, const RuntimeKey& key) {
  // PublicData only ever raises this flag, so it starts false; it is read only after a failure.
  bool unsupported = false;
  auto data = PublicData(spec, key, &unsupported);
  if (!data) {
    if (unsupported) return Fail(std::move(data).error());
    return Fail(Wrap(std::move(data).error(), "failed to serialize key"));
  }
  return MakePublic(spec, *data);
}

Result<RuntimeKey> PublicSerializedKeyToRuntime(
    const keysv1::SerializedKey& key) {
  if (!key.is_public()) return Fail(Error::New("not a public key"));
  const keysv1::Spec& spec = key.spec();
  // Protobuf holds a bytes field as a char string, hence the cast. The view borrows from `key`, so
  // it must not be used after the message changes or goes away.
  ByteView data(reinterpret_cast<const uint8_t*>(key.data().data()),
                key.data().size());
  switch (spec.union_case()) {
    case keysv1::Spec::kDiffieHellman: {
      const auto& dh = spec.diffie_hellman();
      if (dh.union_case() != keysv1::DiffieHellmanSpec::kEcdh) {
        return Failf("unsupported diffie hellman spec {}", SpecMemberName(dh));
      }
      const auto& ecdh = dh.ecdh();
      if (ecdh.union_case() == keysv1::ECDHSpec::kX25519) {
        // X25519Key accepts bytes of any length, so the size is enforced before it is built. Empty
        // data fails here too.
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
      auto pub = NistEcdhPublicKey::FromPoint(*curve, data);
      // The curve came from the spec, so the error adds its name; the point alone would not show
      // which curve was tried.
      if (!pub) {
        return Fail(Wrapf(pub.error(), "parsing {} ECDH public key",
                          CompactCurveName(*curve)));
      }
      return std::move(*pub);
    }
    case keysv1::Spec::kSignature: {
      const auto& sig = spec.signature();
      switch (sig.union_case()) {
        case keysv1::SignatureSpec::kEddsa:
          if (sig.eddsa().has_ed25519()) {
            if (data.size() != crypto::kEd25519PublicKeySize) {
              return Fail(WrongLengthError("public key ",
                                           crypto::kEd25519PublicKeySize));
            }
            return Ed25519PublicKey{Bytes(data.begin(), data.end())};
          }
          if (sig.eddsa().has_ed448()) {
            if (data.size() != crypto::kEd448PublicKeySize) {
              return Fail(WrongLengthError("public key ",
                                           crypto::kEd448PublicKeySize));
            }
            return Ed448PublicKey{Bytes(data.begin(), data.end())};
          }
          return Failf("unsupported spec {}", SpecMemberName(spec));
        case keysv1::SignatureSpec::kSlhdsa: {
          // The encoded key does not say which parameter set it belongs to, so the set is resolved
          // first and handed to the decoder.
          QO_ASSIGN_OR_RETURN(crypto::SlhDsaParams params,
                              SlhDsaIdFromSpec(sig.slhdsa()));
          QO_ASSIGN_OR_RETURN(SlhDsaPublicKey pub,
                              crypto::DecodeSlhDsaPublicKey(params, data));
          return pub;
        }
        case keysv1::SignatureSpec::kRsa:
          return RsaFromPkix(data);
        case keysv1::SignatureSpec::kEcdsa:
          return EcdsaFromPublicData(sig.ecdsa(), data);
        case keysv1::SignatureSpec::kMldsa: {
          auto params = MlDsaParamsOf(sig.mldsa());
          if (!params) return Failf("unsupported spec {}", SpecMemberName(spec));
          QO_ASSIGN_OR_RETURN(auto pub,
                              crypto::mldsa::PublicKey::Parse(*params, data));
          return MlDsaPublicKey{std::move(pub)};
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
      auto set = MlKemSetOf(kem.mlkem());
      if (!set) return Failf("unsupported spec {}", SpecMemberName(spec));
      // Runs before the copy, so an MlKemPublicKey built here has passed the check for the set
      // stored beside it.
      QO_TRY(crypto::mlkem::CheckEncapsulationKey(*set, data));
      return MlKemPublicKey{*set, Bytes(data.begin(), data.end())};
    }
    case keysv1::Spec::kAsymmetricEncryption: {
      const auto& asym = spec.asymmetric_encryption();
      if (asym.union_case() != keysv1::AsymmetricEncryptionSpec::kRsa) {
        return Failf("unsupported asymmetric encryption spec {}",
                     SpecMemberName(asym));
      }
      return RsaFromPkix(data);
    }
    default:
      return Failf("unsupported spec {}", SpecMemberName(spec));
  }
}

}  // namespace qo::keys
