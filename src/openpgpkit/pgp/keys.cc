#include "openpgpkit/pgp/keys.h"

#include <openssl/core_names.h>
#include <openssl/sha.h>

#include <bit>

#include "base/byte_reader.h"
#include "crypto/nist.h"
#include "openpgpkit/packet.h"

namespace qo::openpgpkit::pgp {

namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<std::string_view> ReadMPI(ByteReader& in, std::string_view what) {
  auto mpi = DecodeMPI(in.Rest());
  if (!mpi) return Fail(Wrapf(mpi.error(), "{}", what));
  std::string_view value = mpi->value;
  in = ByteReader(mpi->rest);
  return value;
}

std::string_view StripZeros(std::string_view v) {
  while (!v.empty() && v[0] == 0) v.remove_prefix(1);
  return v;
}

Result<crypto::Pkey> RSAKey(std::string_view n, std::string_view e) {
  crypto::BignumPtr bn_n(BN_bin2bn(U(n), static_cast<int>(n.size()), nullptr));
  crypto::BignumPtr bn_e(BN_bin2bn(U(e), static_cast<int>(e.size()), nullptr));
  crypto::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return Fail(crypto::OsslError("building RSA key"));
  }
  crypto::ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return Fail(crypto::OsslError("building RSA key"));
  }
  return crypto::Pkey(key);
}

std::optional<crypto::NistCurve> NistOf(std::string_view oid) {
  if (oid == kOIDP256) return crypto::NistCurve::kP256;
  if (oid == kOIDP384) return crypto::NistCurve::kP384;
  if (oid == kOIDP521) return crypto::NistCurve::kP521;
  return std::nullopt;
}

crypto::ByteView BV(std::string_view s) {
  return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

std::string HashablePublicKey(std::string_view body) {
  std::string out;
  out.reserve(3 + body.size());
  out.push_back(static_cast<char>(0x99));
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size()));
  out.append(body);
  return out;
}

std::string V4Fingerprint(std::string_view body) {
  std::string hashable = HashablePublicKey(body);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(U(hashable), hashable.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string_view CurveName(std::string_view oid) {
  if (oid == kOIDEd25519) return "ed25519";
  if (oid == kOIDCurve25519) return "cv25519";
  if (oid == kOIDP256) return "nistp256";
  if (oid == kOIDP384) return "nistp384";
  if (oid == kOIDP521) return "nistp521";
  return "";
}

Result<PublicKey> ParsePublicKey(std::string_view body) {
  ByteReader in(body);
  uint8_t version = 0;
  PublicKey key;
  if (!in.ReadU8(&version)) return Failf("public key packet is empty");
  if (version != 4) return Failf("unsupported key version {}", version);
  if (!in.ReadU32(&key.created) || !in.ReadU8(&key.algorithm)) {
    return Failf("public key packet truncated");
  }
  key.body = std::string(body);
  key.fingerprint = V4Fingerprint(body);
  for (int i = 12; i < 20; ++i) {
    key.key_id = (key.key_id << 8) | static_cast<uint8_t>(key.fingerprint[i]);
  }
  switch (key.algorithm) {
    case kAlgoRSA:
    case kAlgoRSAEncryptOnly:
    case kAlgoRSASignOnly: {
      QO_ASSIGN_OR_RETURN(std::string_view n, ReadMPI(in, "RSA modulus"));
      QO_ASSIGN_OR_RETURN(std::string_view e, ReadMPI(in, "RSA exponent"));
      key.n = std::string(StripZeros(n));
      key.e = std::string(StripZeros(e));
      if (key.n.empty() || key.e.empty()) return Failf("RSA key has an empty field");
      key.bits = static_cast<int>(8 * key.n.size() -
                                  (std::countl_zero(static_cast<uint8_t>(key.n[0]))));
      QO_ASSIGN_OR_RETURN(key.pkey, RSAKey(key.n, key.e));
      break;
    }
    case kAlgoECDSA:
    case kAlgoEdDSALegacy:
    case kAlgoECDH: {
      uint8_t oid_len = 0;
      std::string_view oid;
      if (!in.ReadU8(&oid_len) || oid_len == 0 || oid_len == 0xFF ||
          !in.ReadBytes(oid_len, &oid)) {
        return Failf("public key curve OID truncated");
      }
      key.oid = std::string(oid);
      QO_ASSIGN_OR_RETURN(std::string_view point, ReadMPI(in, "public key point"));
      key.point = std::string(point);
      if (key.algorithm == kAlgoECDH) {
        uint8_t len = 0, reserved = 0;
        if (!in.ReadU8(&len) || len < 3 || !in.ReadU8(&reserved) ||
            !in.ReadU8(&key.kdf_hash) || !in.ReadU8(&key.kdf_cipher) ||
            !in.Skip(len - 3)) {
          return Failf("ECDH KDF parameters truncated");
        }
      }
      bool native = key.oid == kOIDEd25519 || key.oid == kOIDCurve25519;
      if (native) {
        if (key.point.size() != 33 || key.point[0] != 0x40) break;
        int type = key.oid == kOIDEd25519 ? EVP_PKEY_ED25519 : EVP_PKEY_X25519;
        if ((type == EVP_PKEY_ED25519) != (key.algorithm == kAlgoEdDSALegacy)) break;
        EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(type, nullptr, U(key.point) + 1, 32);
        if (!raw) return Fail(crypto::OsslError("reading curve point"));
        key.pkey = crypto::Pkey(raw);
      } else if (auto curve = NistOf(key.oid);
                 curve && key.algorithm != kAlgoEdDSALegacy) {
        auto pkey = crypto::EcPublicKeyFromPoint(*curve, BV(key.point));
        if (!pkey) return Fail(Wrap(pkey.error(), "reading curve point"));
        key.pkey = std::move(*pkey);
      }
      break;
    }
    default:
      break;  // kept by body and fingerprint
  }
  return key;
}

}  // namespace qo::openpgpkit::pgp
