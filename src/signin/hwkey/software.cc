#include "signin/hwkey/software.h"

#include <openssl/evp.h>

namespace qo::hwkey::software {

std::string KeyKindName(const crypto::Pkey& key) {
  switch (key.BaseId()) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: return "PKCS #8 RSA key";
    case EVP_PKEY_ED25519: return "PKCS #8 Ed25519 key";
    case EVP_PKEY_ED448: return "PKCS #8 Ed448 key";
    case EVP_PKEY_X25519: return "PKCS #8 X25519 key";
    case EVP_PKEY_X448: return "PKCS #8 X448 key";
    case EVP_PKEY_DSA: return "PKCS #8 DSA key";
    case EVP_PKEY_DH: return "PKCS #8 DH key";
    case EVP_PKEY_EC: return "PKCS #8 EC key";
    default: break;
  }
  const char* name = key ? EVP_PKEY_get0_type_name(key.get()) : nullptr;
  return std::string("PKCS #8 ") + (name ? name : "unknown") + " key";
}

Result<crypto::SecureBytes> MemoryKey::Handle() const {
  auto der = crypto::MarshalPkcs8(key_.pkey());
  if (!der) return Fail(Wrap(std::move(der).error(), "encoding the software key"));
  return std::move(*der);
}

Result<crypto::Bytes> MemoryKey::Sign(crypto::Random&, crypto::ByteView digest,
                                      keys::HashId opts) const {
  QO_TRY(CheckDigest(digest, opts));
  return crypto::EcdsaSignDigest(key_.pkey(), digest);
}

Result<std::shared_ptr<Key>> Adapter::Generate() {
  auto key = keys::EcdsaPrivateKey::Generate(crypto::NistCurve::kP256,
                                             crypto::SystemRandom());
  if (!key) return Fail(Wrap(std::move(key).error(), "generating a P-256 key"));
  return std::make_shared<MemoryKey>(std::move(*key));
}

Result<std::shared_ptr<Key>> Adapter::Load(
    crypto::ByteView handle, const keys::EcdsaPublicKey* expected) {
  auto pkey = crypto::ParsePkcs8(handle);
  if (!pkey) return Fail(Wrap(std::move(pkey).error(), "parsing the software key"));
  if (pkey->BaseId() != EVP_PKEY_EC) {
    return Failf("the software key is a {}, not an ECDSA key",
                 KeyKindName(*pkey));
  }
  auto key = keys::EcdsaPrivateKey::FromPkey(*pkey);
  if (!key) return Fail(Wrap(std::move(key).error(), "parsing the software key"));
  QO_TRY(CheckPublic(key->Public(), expected));
  return std::make_shared<MemoryKey>(std::move(*key));
}

}  // namespace qo::hwkey::software
