/*
 * Builds secp256k1 private keys from raw scalars, and signs and checks digests on that curve. New
 * derives the public point while building the key, so a key object exists only for a scalar that
 * passed the derivation. Signing and verification both shape the digest with Secp256k1Digest32, so
 * they agree on the 32 bytes even when the digest has another length.
 */
#include "keys/model/secp256k1_key.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "keys/secp256k1/ecdsa.h"

namespace qo::keys {

Result<Secp256k1PrivateKey> Secp256k1PrivateKey::New(ByteView scalar) {
  // The size test must come first, because the fixed-size view taken below needs 32 bytes to be
  // present.
  if (scalar.size() != kScalarSize) {
    return Fail(Error::WithCause(
        fmt::format("{}: got {} bytes, want {}",
                    kErrInvalidSecp256k1Scalar.text(), scalar.size(),
                    kScalarSize),
        Error::From(kErrInvalidSecp256k1Scalar)));
  }
  // SecretKey wipes its copy when destroyed, also on refusal.
  secp256k1::SecretKey sk(scalar.first<kScalarSize>());
  auto pub = sk.Public();
  if (!pub) {
    Error module_error = pub.error();
    std::string text = fmt::format("{}: {}", kErrInvalidSecp256k1Scalar.text(),
                                   module_error.Text());
    // Both causes stay reachable.
    return Fail(Error::WithCause(
        std::move(text), Error::Join({Error::From(kErrInvalidSecp256k1Scalar),
                                      std::move(module_error)})));
  }
  return Secp256k1PrivateKey(sk, EcdsaPublicKey::FromSecp256k1(*pub));
}

SecureBytes Secp256k1PrivateKey::Bytes() const {
  return SecureBytes(sk_.bytes().begin(), sk_.bytes().end());
}

std::array<uint8_t, 32> Secp256k1Digest32(ByteView digest) {
  std::array<uint8_t, 32> out{};
  if (digest.size() >= 32) {
    std::copy_n(digest.begin(), 32, out.begin());
  } else {
    // A 20-byte digest is copied to offset 12 and the first 12 bytes stay zero, so its big-endian
    // value is unchanged.
    std::copy(digest.begin(), digest.end(),
              out.begin() + static_cast<ptrdiff_t>(32 - digest.size()));
  }
  return out;
}

Result<crypto::Bytes> Secp256k1PrivateKey::Sign(
    crypto::Random* /*random*/, ByteView digest,
    const SignerOptions* /*options*/) const {
  if (digest.empty()) return Fail(Error::New("secp256k1: empty digest"));
  std::array<uint8_t, 32> msg = Secp256k1Digest32(digest);
  auto sig = secp256k1::ecdsa::Sign(sk_, msg);
  // The digest copy is wiped before the result is tested, so the failure path clears it too.
  OPENSSL_cleanse(msg.data(), msg.size());
  if (!sig) return Fail(Wrap(sig.error(), "signing with secp256k1"));
  return secp256k1::ecdsa::SerializeDER(*sig);
}

bool Secp256k1VerifyASN1(const EcdsaPublicKey& key, ByteView digest,
                         ByteView der) {
  // An empty digest is refused here because the padding would otherwise turn it into 32 zero
  // bytes.
  if (key.x().size() != 32 || key.y().size() != 32 || digest.empty()) {
    return false;
  }
  auto pub = secp256k1::ParsePublicKey(key.UncompressedPoint());
  if (!pub) return false;
  auto sig = secp256k1::ecdsa::ParseDER(der);
  if (!sig) return false;
  // A signature with a high S is checked in its low-S form, so it is not refused for that alone.
  auto [low, normalized] = secp256k1::ecdsa::Normalize(*sig);
  (void)normalized;
  std::array<uint8_t, 32> msg = Secp256k1Digest32(digest);
  return secp256k1::ecdsa::Verify(*pub, msg, low);
}

}  // namespace qo::keys
