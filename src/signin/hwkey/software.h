// The software key store: the private key is the handle (PKCS #8 DER), which
// the caller keeps in its own encrypted records.
#pragma once

#include "signin/hwkey/hwkey.h"

namespace qo::hwkey::software {

inline constexpr std::string_view kName = "software key";

// A P-256 key in memory, as a store key.
class MemoryKey final : public Key {
 public:
  explicit MemoryKey(keys::EcdsaPrivateKey key) : key_(std::move(key)) {}
  Status Close() override { return Ok(); }
  Result<crypto::SecureBytes> Handle() const override;
  const keys::EcdsaPublicKey& PublicKey() const override {
    return key_.Public();
  }
  // Checks the digest, then signs it (OpenSSL draws the nonce; `random` is
  // not used).
  Result<crypto::Bytes> Sign(crypto::Random& random, crypto::ByteView digest,
                             keys::HashId opts) const override;
  const keys::EcdsaPrivateKey& Private() const { return key_; }

 private:
  keys::EcdsaPrivateKey key_;
};

class Adapter final : public hwkey::Adapter {
 public:
  Status Delete(crypto::ByteView) override { return Ok(); }
  Result<std::shared_ptr<Key>> Generate() override;
  Result<std::shared_ptr<Key>> Load(
      crypto::ByteView handle, const keys::EcdsaPublicKey* expected) override;
  std::string Name() const override { return std::string(kName); }
};

// A name for the kind of a parsed key in messages: "PKCS #8 RSA key".
std::string KeyKindName(const crypto::Pkey& key);

}  // namespace qo::hwkey::software
