#include "ssh/signature.h"

#include <openssl/evp.h>

#include "base/byte_reader.h"
#include "crypto/nist.h"
#include "ssh/wire.h"

namespace qo::ssh {
namespace {

crypto::ByteView Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string_view View(const crypto::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct EcdsaKind {
  crypto::NistCurve curve;
  crypto::Hash hash;
};

std::optional<EcdsaKind> EcdsaKindOf(std::string_view type) {
  if (type == kEcdsaP256) return EcdsaKind{crypto::NistCurve::kP256, crypto::Hash::kSha256};
  if (type == kEcdsaP384) return EcdsaKind{crypto::NistCurve::kP384, crypto::Hash::kSha384};
  if (type == kEcdsaP521) return EcdsaKind{crypto::NistCurve::kP521, crypto::Hash::kSha512};
  return std::nullopt;
}

std::string_view TypeOfCurve(crypto::NistCurve curve) {
  switch (curve) {
    case crypto::NistCurve::kP256: return kEcdsaP256;
    case crypto::NistCurve::kP384: return kEcdsaP384;
    case crypto::NistCurve::kP521: return kEcdsaP521;
  }
  return "";
}

class PkeySigner : public Signer {
 public:
  PkeySigner(crypto::Pkey key, std::string blob, std::string type)
      : key_(std::move(key)), blob_(std::move(blob)), type_(std::move(type)) {}
  const std::string& PublicBlob() const override { return blob_; }

  Result<std::string> Sign(std::string_view data, uint32_t) override {
    if (type_ == kEd25519) {
      crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
      size_t size = 64;
      unsigned char sig[64];
      if (!ctx ||
          EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr,
                             key_.get()) != 1 ||
          EVP_DigestSign(ctx.get(), sig, &size,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) != 1) {
        return Failf("ssh-ed25519 signing failed");
      }
      return Writer()
          .String(kEd25519)
          .String({reinterpret_cast<const char*>(sig), size})
          .Take();
    }
    std::optional<EcdsaKind> kind = EcdsaKindOf(type_);
    crypto::Bytes digest = crypto::HashSum(kind->hash, Bytes(data));
    QO_ASSIGN_OR_RETURN(crypto::Bytes der,
                        crypto::EcdsaSignDigest(key_, digest));
    return EcdsaSignatureFromDer(type_, View(der));
  }

 private:
  crypto::Pkey key_;
  std::string blob_;
  std::string type_;
};

}  // namespace

Result<std::string> EcdsaSignatureFromDer(std::string_view key_type,
                                          std::string_view der) {
  std::optional<EcdsaKind> kind = EcdsaKindOf(key_type);
  if (!kind) return Failf("{} is not an ECDSA key type", key_type);
  Result<crypto::Bytes> raw = crypto::EcdsaDerToRaw(kind->curve, Bytes(der));
  if (!raw) return Fail(Wrap(std::move(raw).error(), "reading the signature"));
  std::string_view rs = View(*raw);
  size_t half = rs.size() / 2;
  std::string inner =
      Writer().Mpint(rs.substr(0, half)).Mpint(rs.substr(half)).Take();
  return Writer().String(key_type).String(inner).Take();
}

Status Verify(const PublicKey& key, std::string_view data,
              std::string_view signature) {
  ByteReader r(signature);
  std::string_view type, body;
  if (!ReadString(r, &type) || !ReadString(r, &body) || !r.Empty()) {
    return Failf("malformed signature");
  }
  if (type != key.type) {
    return Failf("a {} signature for a {} key", type, key.type);
  }
  if (key.type == kEd25519) {
    crypto::PkeyPtr pub(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr,
        reinterpret_cast<const unsigned char*>(key.ed25519.data()),
        key.ed25519.size()));
    crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!pub || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr,
                             pub.get()) != 1 ||
        EVP_DigestVerify(
            ctx.get(), reinterpret_cast<const unsigned char*>(body.data()),
            body.size(), reinterpret_cast<const unsigned char*>(data.data()),
            data.size()) != 1) {
      return Failf("bad ssh-ed25519 signature");
    }
    return Ok();
  }
  std::optional<EcdsaKind> kind = EcdsaKindOf(key.type);
  if (!kind) return Failf("qo does not check {} signatures", key.type);
  ByteReader inner(body);
  std::string_view sr, ss;
  if (!ReadMpint(inner, &sr) || !ReadMpint(inner, &ss) || !inner.Empty()) {
    return Failf("malformed {} signature", key.type);
  }
  size_t n = crypto::CurveScalarSize(kind->curve);
  if (sr.size() > n || ss.size() > n) {
    return Failf("malformed {} signature", key.type);
  }
  std::string raw(2 * n, '\0');
  raw.replace(n - sr.size(), sr.size(), sr);
  raw.replace(2 * n - ss.size(), ss.size(), ss);
  QO_ASSIGN_OR_RETURN(crypto::Pkey pub,
                      crypto::EcPublicKeyFromPoint(kind->curve, Bytes(key.point)));
  crypto::Bytes digest = crypto::HashSum(kind->hash, Bytes(data));
  if (!crypto::EcdsaVerifyDigestRaw(pub, digest, Bytes(raw))) {
    return Failf("bad {} signature", key.type);
  }
  return Ok();
}

Result<std::string> PublicBlobOf(const crypto::Pkey& key) {
  if (key.BaseId() == EVP_PKEY_ED25519) {
    unsigned char pub[32];
    size_t size = sizeof pub;
    if (EVP_PKEY_get_raw_public_key(key.get(), pub, &size) != 1 || size != 32) {
      return Failf("reading the ssh-ed25519 public key failed");
    }
    return Writer()
        .String(kEd25519)
        .String({reinterpret_cast<const char*>(pub), size})
        .Take();
  }
  std::optional<crypto::NistCurve> curve = crypto::CurveOf(key);
  if (!curve) return Failf("an SSH key must be P-256, P-384, P-521 or Ed25519");
  QO_ASSIGN_OR_RETURN(crypto::Bytes point, crypto::EcPublicPoint(key));
  std::string_view type = TypeOfCurve(*curve);
  return Writer()
      .String(type)
      .String(type.substr(type.rfind('-') + 1))
      .String(View(point))
      .Take();
}

Result<std::shared_ptr<Signer>> NewPkeySigner(crypto::Pkey key) {
  QO_ASSIGN_OR_RETURN(std::string blob, PublicBlobOf(key));
  std::string type = BlobType(blob);
  return std::shared_ptr<Signer>(
      std::make_shared<PkeySigner>(std::move(key), std::move(blob), std::move(type)));
}

}  // namespace qo::ssh
