#include "keys/hybridkeyset/member_signer.h"

#include <optional>
#include <utility>
#include <variant>

#include "crypto/eddsa.h"
#include "crypto/nist.h"

namespace qo::hybridkeyset {

namespace {

using keys::HashId;

std::optional<crypto::Hash> RsaHashOf(HashId opts) {
  switch (opts) {
    case HashId::kSha256:
      return crypto::Hash::kSha256;
    case HashId::kSha384:
      return crypto::Hash::kSha384;
    case HashId::kSha512:
      return crypto::Hash::kSha512;
    case HashId::kSha3_256:
      return crypto::Hash::kSha3_256;
    case HashId::kSha3_384:
      return crypto::Hash::kSha3_384;
    case HashId::kSha3_512:
      return crypto::Hash::kSha3_512;
    default:
      return std::nullopt;
  }
}

Result<crypto::Bytes> FromVector(Result<std::vector<uint8_t>> r) {
  if (!r) return Fail(std::move(r).error());
  return crypto::Bytes(std::move(*r));
}

class KeySigner final : public MemberSigner {
 public:
  explicit KeySigner(keys::RuntimeKey key) : key_(std::move(key)) {}

  Result<keys::RuntimeKey> Public() const override {
    return keys::PublicKeyOf(key_);
  }

  Result<crypto::Bytes> Sign(crypto::Random& random, crypto::ByteView data,
                             HashId opts) const override {
    if (const auto* k = std::get_if<keys::EcdsaPrivateKey>(&key_)) {
      if (opts == HashId::kNone) {
        return Fail(Error::New("ecdsa: signing requires a digest"));
      }
      return crypto::EcdsaSignDigest(k->pkey(), data);
    }
    if (const auto* k = std::get_if<keys::Ed25519PrivateKey>(&key_)) {
      if (opts != HashId::kNone) {
        return Fail(Error::New("ed25519: cannot sign a digest"));
      }
      return crypto::Ed25519Sign(k->bytes, data);
    }
    if (const auto* k = std::get_if<keys::Ed448PrivateKey>(&key_)) {
      if (opts != HashId::kNone) {
        return Fail(Error::New("ed448: cannot sign a digest"));
      }
      return crypto::Ed448Sign(k->bytes, data);
    }
    if (const auto* k = std::get_if<keys::MlDsaWithSeed>(&key_)) {
      return SignMlDsa(k->key, data, opts);
    }
    if (const auto* k = std::get_if<keys::MlDsaPrivateKey>(&key_)) {
      return SignMlDsa(k->key, data, opts);
    }
    if (const auto* k = std::get_if<keys::RsaPrivateKey>(&key_)) {
      std::optional<crypto::Hash> hash = RsaHashOf(opts);
      if (!hash) return Fail(Error::New("rsa: signing requires a digest"));
      return crypto::RsaSignDigest(k->pkey, *hash,
                                   crypto::RsaPadding::kPkcs1v15, data);
    }
    if (const auto* k = std::get_if<keys::Secp256k1PrivateKey>(&key_)) {
      if (opts == HashId::kNone || data.empty()) {
        return Fail(Error::New("secp256k1: signing requires a digest"));
      }
      return k->Sign(&random, data);
    }
    if (std::holds_alternative<keys::SlhDsaPrivateKey>(key_)) {
      return Fail(Error::New("slh-dsa signing is not supported"));
    }
    return Failf("key does not conform to signer ({})", keys::KindName(key_));
  }

 private:
  static Result<crypto::Bytes> SignMlDsa(const crypto::mldsa::PrivateKey& key,
                                         crypto::ByteView data, HashId opts) {
    if (opts != HashId::kNone) {
      return Fail(Error::New("mldsa: cannot sign a digest"));
    }
    return FromVector(key.Sign(data));
  }

  keys::RuntimeKey key_;
};

}  // namespace

bool CanSign(const keys::RuntimeKey& key) {
  return std::holds_alternative<keys::EcdsaPrivateKey>(key) ||
         std::holds_alternative<keys::Ed25519PrivateKey>(key) ||
         std::holds_alternative<keys::Ed448PrivateKey>(key) ||
         std::holds_alternative<keys::RsaPrivateKey>(key) ||
         std::holds_alternative<keys::MlDsaPrivateKey>(key) ||
         std::holds_alternative<keys::MlDsaWithSeed>(key) ||
         std::holds_alternative<keys::SlhDsaPrivateKey>(key) ||
         std::holds_alternative<keys::Secp256k1PrivateKey>(key);
}

Result<std::shared_ptr<const MemberSigner>> SignerFromKey(
    keys::RuntimeKey key) {
  if (!CanSign(key)) {
    return Failf("key does not conform to signer ({})", keys::KindName(key));
  }
  return std::shared_ptr<const MemberSigner>(
      std::make_shared<KeySigner>(std::move(key)));
}

}  // namespace qo::hybridkeyset
