#include "openpgpkit/keybody.h"

#include <openssl/core_names.h>

#include <span>

#include "crypto/mlkem/mlkem.h"
#include "crypto/ossl.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/keys.h"

namespace qo::openpgpkit {

namespace {

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

std::string BodyHead(uint32_t created, uint8_t algorithm) {
  std::string out(1, static_cast<char>(kKeyVersion4));
  PutU32(out, created);
  out.push_back(static_cast<char>(algorithm));
  return out;
}

void PutKDF(std::string& out, KDFParams kdf) {
  out.push_back(static_cast<char>(kKDFFieldLen));
  out.push_back(static_cast<char>(kKDFFieldReserved));
  out.push_back(static_cast<char>(kdf.hash_id));
  out.push_back(static_cast<char>(kdf.cipher_id));
}

Status CheckMLKEM(std::string_view ek) {
  auto checked = crypto::mlkem::CheckEncapsulationKey(
      crypto::mlkem::ParameterSet::k768,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ek.data()), ek.size()));
  if (!checked) return Fail(Wrap(checked.error(), "ML-KEM-768 encapsulation key"));
  return Ok();
}

// "2106-02-07 06:28:16 +0000 UTC", a fraction only when there is one.
std::string FormatInstant(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(secs - days);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                                static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

}  // namespace

const std::map<ECDHCurve, ECDHCurveParams>& ECDHCurves() {
  static const auto* table = new std::map<ECDHCurve, ECDHCurveParams>{
      {kECDHCurveCv25519, {std::string(pgp::kOIDCurve25519), {8, 7}}},
      {kECDHCurveNISTP256, {std::string(pgp::kOIDP256), {8, 7}}},
      {kECDHCurveNISTP384, {std::string(pgp::kOIDP384), {9, 8}}},
      {kECDHCurveNISTP521, {std::string(pgp::kOIDP521), {10, 9}}},
  };
  return *table;
}

const std::map<ECDHCurve, size_t>& NistPointSizes() {
  static const auto* table = new std::map<ECDHCurve, size_t>{
      {kECDHCurveNISTP256, 65}, {kECDHCurveNISTP384, 97}, {kECDHCurveNISTP521, 133}};
  return *table;
}

Result<ECDHCurveParams> ECDHParamsForCurve(ECDHCurve curve) {
  auto it = ECDHCurves().find(curve);
  if (it == ECDHCurves().end()) return Failf("unsupported ECDH curve {}", static_cast<int>(curve));
  return it->second;
}

std::string HashablePublicKey(std::string_view body) {
  return pgp::HashablePublicKey(body);
}

std::string V4Fingerprint(std::string_view body) { return pgp::V4Fingerprint(body); }

std::string RSAPublicKeyBody(uint32_t created, std::string_view n,
                             std::string_view e) {
  std::string out = BodyHead(created, kSubkeyAlgorithmRSA);
  out.append(EncodeMPI(n));
  out.append(EncodeMPI(e));
  return out;
}

std::string ECDHPublicKeyBody(uint32_t created, std::string_view x25519) {
  std::string out = BodyHead(created, 18);
  const ECDHCurveParams& params = ECDHCurves().at(kECDHCurveCv25519);
  out.push_back(static_cast<char>(params.oid.size()));
  out.append(params.oid);
  std::string point(1, static_cast<char>(kNativePointPrefix));
  point.append(x25519);
  out.append(EncodeMPI(point));
  PutKDF(out, params.kdf);
  return out;
}

Result<std::string> NISTECDHPublicKeyBody(uint32_t created, ECDHCurve curve,
                                          std::string_view point) {
  QO_ASSIGN_OR_RETURN(ECDHCurveParams params, ECDHParamsForCurve(curve));
  std::string out = BodyHead(created, 18);
  out.push_back(static_cast<char>(params.oid.size()));
  out.append(params.oid);
  out.append(EncodeMPI(point));
  PutKDF(out, params.kdf);
  return out;
}

Result<std::string> MLKEM768X25519PublicKeyBody(uint32_t created,
                                                std::string_view material) {
  if (material.size() != kMLKEM768X25519PublicKeySize) {
    return Failf("ML-KEM-768+X25519 key material is {} bytes, want {}",
                 material.size(), kMLKEM768X25519PublicKeySize);
  }
  QO_TRY(CheckMLKEM(material.substr(kCurve25519Size)));
  std::string out = BodyHead(created, kSubkeyAlgorithmMLKEM768X25519);
  out.append(material);
  return out;
}

std::optional<ECDHCurve> ECDHCurveOfSubkeyAlgorithm(SubkeyAlgorithm algorithm) {
  switch (algorithm) {
    case kSubkeyAlgorithmECDHP256: return kECDHCurveNISTP256;
    case kSubkeyAlgorithmECDHP384: return kECDHCurveNISTP384;
    case kSubkeyAlgorithmECDHP521: return kECDHCurveNISTP521;
    default: return std::nullopt;
  }
}

Result<uint32_t> UnixUint32(Time t, std::string_view word) {
  using namespace std::chrono;
  // Seconds, rounded toward negative infinity: one nanosecond before 1970
  // is outside the range.
  int64_t secs = floor<seconds>(t).time_since_epoch().count();
  if (secs < 0 || secs > 4294967295LL) {
    return Failf("{} {} outside the v4 32-bit timestamp range", word, FormatInstant(t));
  }
  return static_cast<uint32_t>(secs);
}

Result<std::string> NISTECDHSubkeyFingerprint(ECDHCurve curve,
                                              std::string_view point, Time created) {
  QO_ASSIGN_OR_RETURN(uint32_t secs, UnixUint32(created, "creation time"));
  QO_ASSIGN_OR_RETURN(std::string body, NISTECDHPublicKeyBody(secs, curve, point));
  return V4Fingerprint(body);
}

Result<std::string> SubkeyFingerprint(SubkeyAlgorithm algorithm,
                                      std::string_view material, Time created) {
  QO_ASSIGN_OR_RETURN(uint32_t secs, UnixUint32(created, "creation time"));
  switch (algorithm) {
    case kSubkeyAlgorithmRSA: {
      auto key = crypto::ParsePkix(crypto::ByteView(
          reinterpret_cast<const uint8_t*>(material.data()), material.size()));
      if (!key) return Fail(Wrap(key.error(), "parsing RSA encryption public key"));
      if (key->BaseId() != EVP_PKEY_RSA) {
        const char* name = EVP_PKEY_get0_type_name(key->get());
        return Failf("parsed encryption public key is {}, want *rsa.PublicKey",
                     name ? name : "an unknown key");
      }
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
          EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        return Fail(crypto::OsslError("reading RSA key"));
      }
      std::string nb(BN_num_bytes(n), '\0'), eb(BN_num_bytes(e), '\0');
      BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
      BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
      BN_free(n);
      BN_free(e);
      return V4Fingerprint(RSAPublicKeyBody(secs, nb, eb));
    }
    case kSubkeyAlgorithmCv25519:
      if (material.size() != kCurve25519Size) {
        return Failf("encryption public key must be {} bytes, got {}", kCurve25519Size,
                     material.size());
      }
      return V4Fingerprint(ECDHPublicKeyBody(secs, material));
    case kSubkeyAlgorithmMLKEM768X25519: {
      QO_ASSIGN_OR_RETURN(std::string body, MLKEM768X25519PublicKeyBody(secs, material));
      return V4Fingerprint(body);
    }
    case kSubkeyAlgorithmECDHP256:
    case kSubkeyAlgorithmECDHP384:
    case kSubkeyAlgorithmECDHP521:
      return NISTECDHSubkeyFingerprint(*ECDHCurveOfSubkeyAlgorithm(algorithm), material,
                                       created);
    default:
      return Failf("unsupported subkey algorithm {}", static_cast<int>(algorithm));
  }
}

Result<uint64_t> KeyIDFromFingerprint(std::string_view fingerprint) {
  if (fingerprint.size() != kFingerprintSize) {
    return Failf("fingerprint is {} bytes, want {}", fingerprint.size(), kFingerprintSize);
  }
  uint64_t id = 0;
  for (size_t i = kFingerprintSize - kKeyIDSize; i < kFingerprintSize; ++i) {
    id = (id << 8) | static_cast<uint8_t>(fingerprint[i]);
  }
  return id;
}

Result<std::string> MLKEM768X25519KeyMaterial(std::string_view x25519,
                                              std::string_view mlkem) {
  if (x25519.size() != kCurve25519Size) {
    return Failf("X25519 public key is {} bytes, want {}", x25519.size(), kCurve25519Size);
  }
  QO_TRY(CheckMLKEM(mlkem));
  return std::string(x25519) + std::string(mlkem);
}

}  // namespace qo::openpgpkit
