#include "openpgpkit/pgp/signature.h"

#include <openssl/rsa.h>

#include "base/byte_reader.h"
#include "crypto/eddsa.h"
#include "openpgpkit/packet.h"

namespace qo::openpgpkit::pgp {

namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

uint32_t BE32(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

Status ReadSubpackets(std::string_view area, bool hashed, Signature& sig) {
  ByteReader in(area);
  while (!in.Empty()) {
    uint8_t first = 0;
    uint32_t length = 0;
    in.ReadU8(&first);
    if (first < 192) {
      length = first;
    } else if (first < 255) {
      uint8_t second = 0;
      if (!in.ReadU8(&second)) return Failf("signature subpacket length truncated");
      length = ((first - 192) << 8) + second + 192;
    } else if (!in.ReadU32(&length)) {
      return Failf("signature subpacket length truncated");
    }
    std::string_view packet;
    if (length == 0 || !in.ReadBytes(length, &packet)) {
      return Failf("signature subpacket truncated");
    }
    uint8_t type = static_cast<uint8_t>(packet[0]);
    bool critical = type & 0x80;
    type &= 0x7F;
    std::string_view data = packet.substr(1);
    bool known = true;
    // Only the issuer may sit in the unhashed area; everything else there
    // is unauthenticated and ignored.
    if (!hashed && type != 16 && type != 33) continue;
    switch (type) {
      case 2:
        if (data.size() != 4) return Failf("signature creation time subpacket malformed");
        sig.created = BE32(data);
        sig.has_created = true;
        break;
      case 3:
        if (data.size() != 4) return Failf("signature expiration subpacket malformed");
        sig.sig_lifetime = BE32(data);
        break;
      case 9:
        if (data.size() != 4) return Failf("key expiration subpacket malformed");
        sig.key_lifetime = BE32(data);
        break;
      case 11:
        sig.preferred_ciphers.assign(data.begin(), data.end());
        break;
      case 16:
        if (data.size() != 8) return Failf("issuer subpacket malformed");
        sig.issuer_key_id = 0;
        for (char c : data) sig.issuer_key_id = (sig.issuer_key_id << 8) | static_cast<uint8_t>(c);
        break;
      case 25:
        if (data.size() != 1) return Failf("primary user ID subpacket malformed");
        sig.primary_user_id = data[0] != 0;
        break;
      case 27:
        sig.key_flags = data.empty() ? 0 : static_cast<uint8_t>(data[0]);
        break;
      case 29:
        if (data.empty()) return Failf("revocation reason subpacket malformed");
        sig.revocation_code = static_cast<uint8_t>(data[0]);
        sig.revocation_text = std::string(data.substr(1));
        break;
      case 30:  // features
        break;
      case 32:
        sig.embedded = std::string(data);
        break;
      case 33:
        if (data.size() == 21 && data[0] == 4) {
          sig.issuer_fingerprint = std::string(data.substr(1));
        }
        break;
      default:
        known = false;
        break;
    }
    if (critical && !known && hashed) sig.unknown_critical = true;
  }
  return Ok();
}

}  // namespace

std::string_view HashName(uint8_t hash_algo) {
  switch (hash_algo) {
    case kHashSHA1: return "SHA1";
    case kHashSHA256: return "SHA256";
    case kHashSHA384: return "SHA384";
    case kHashSHA512: return "SHA512";
    case kHashSHA224: return "SHA224";
    default: return "";
  }
}

Result<Signature> ParseSignature(std::string_view body) {
  ByteReader in(body);
  uint8_t version = 0;
  Signature sig;
  if (!in.ReadU8(&version)) return Failf("signature packet is empty");
  if (version != 4) return Failf("unsupported signature version {}", version);
  uint16_t hashed_len = 0;
  std::string_view hashed_area;
  if (!in.ReadU8(&sig.type) || !in.ReadU8(&sig.pub_algo) ||
      !in.ReadU8(&sig.hash_algo) || !in.ReadU16(&hashed_len) ||
      !in.ReadBytes(hashed_len, &hashed_area)) {
    return Failf("signature packet truncated");
  }
  sig.hashed = std::string(body.substr(0, 6 + hashed_len));
  uint16_t unhashed_len = 0;
  std::string_view unhashed_area, left16;
  if (!in.ReadU16(&unhashed_len) || !in.ReadBytes(unhashed_len, &unhashed_area) ||
      !in.ReadBytes(2, &left16)) {
    return Failf("signature packet truncated");
  }
  sig.left16 = std::string(left16);
  QO_TRY(ReadSubpackets(hashed_area, true, sig));
  QO_TRY(ReadSubpackets(unhashed_area, false, sig));
  if (!sig.has_created) return Failf("signature has no creation time");
  std::string_view rest = in.Rest();
  int fields = 0;
  switch (sig.pub_algo) {
    case kAlgoRSA:
    case kAlgoRSASignOnly: fields = 1; break;
    case kAlgoECDSA:
    case kAlgoEdDSALegacy: fields = 2; break;
    default: break;  // kept unparsed: it never verifies
  }
  for (int i = 0; i < fields; ++i) {
    auto mpi = DecodeMPI(rest);
    if (!mpi) return Fail(Wrap(mpi.error(), "signature field"));
    sig.mpis.emplace_back(mpi->value);
    rest = mpi->rest;
  }
  return sig;
}

bool MayBeIssuedBy(const Signature& sig, const PublicKey& key) {
  if (!sig.issuer_fingerprint.empty()) return sig.issuer_fingerprint == key.fingerprint;
  if (sig.issuer_key_id != 0) return sig.issuer_key_id == key.key_id;
  return true;
}

std::string UserIDPrefix(const PublicKey& primary, std::string_view user_id) {
  std::string out = HashablePublicKey(primary.body);
  out.push_back(static_cast<char>(0xB4));
  uint32_t n = static_cast<uint32_t>(user_id.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(user_id);
  return out;
}

std::string SubkeyPrefix(const PublicKey& primary, const PublicKey& subkey) {
  return HashablePublicKey(primary.body) + HashablePublicKey(subkey.body);
}

std::string CanonicalText(std::string_view document) {
  // Line endings are LF or CRLF; a lone CR is data, as gpg treats it.
  std::string out;
  out.reserve(document.size() + document.size() / 32);
  for (size_t i = 0; i < document.size(); ++i) {
    char c = document[i];
    if (c == '\n' && (i == 0 || document[i - 1] != '\r')) out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Result<std::string> SignatureDigest(const Signature& sig, std::string_view prefix,
                                    bool allow_sha1) {
  std::string_view name = HashName(sig.hash_algo);
  if (name.empty() || (sig.hash_algo == kHashSHA1 && !allow_sha1)) {
    return Failf("hash algorithm {} is not accepted", sig.hash_algo);
  }
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
  std::string trailer = {4, static_cast<char>(0xFF)};
  uint32_t n = static_cast<uint32_t>(sig.hashed.size());
  for (int shift = 24; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>(n >> shift));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), sig.hashed.data(), sig.hashed.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), trailer.data(), trailer.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    return Fail(crypto::OsslError("hashing signature"));
  }
  return std::string(reinterpret_cast<const char*>(digest), len);
}

Status VerifySignature(const Signature& sig, const PublicKey& key,
                       std::string_view prefix, bool allow_sha1) {
  if (sig.unknown_critical) return Failf("signature has an unknown critical subpacket");
  if (!key.pkey) return Failf("key algorithm {} cannot verify signatures", key.algorithm);
  QO_ASSIGN_OR_RETURN(std::string digest, SignatureDigest(sig, prefix, allow_sha1));
  if (sig.left16.size() != 2 || digest.compare(0, 2, sig.left16) != 0) {
    return Failf("signature does not verify");
  }
  bool good = false;
  switch (sig.pub_algo) {
    case kAlgoRSA:
    case kAlgoRSASignOnly: {
      if ((key.algorithm != kAlgoRSA && key.algorithm != kAlgoRSASignOnly) ||
          sig.mpis.size() != 1) break;
      // The signature, left-padded to the modulus's length.
      std::string s = sig.mpis[0];
      while (!s.empty() && s[0] == 0) s.erase(0, 1);
      if (s.size() > key.n.size()) break;
      s.insert(0, key.n.size() - s.size(), '\0');
      crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
      const EVP_MD* md = EVP_get_digestbyname(std::string(HashName(sig.hash_algo)).c_str());
      good = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
             EVP_PKEY_verify(ctx.get(), U(s), s.size(), U(digest), digest.size()) == 1;
      break;
    }
    case kAlgoECDSA: {
      if (key.algorithm != kAlgoECDSA || sig.mpis.size() != 2) break;
      crypto::EcdsaSigPtr es(ECDSA_SIG_new());
      BIGNUM* r = BN_bin2bn(U(sig.mpis[0]), static_cast<int>(sig.mpis[0].size()), nullptr);
      BIGNUM* s = BN_bin2bn(U(sig.mpis[1]), static_cast<int>(sig.mpis[1].size()), nullptr);
      if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        break;
      }
      unsigned char* der = nullptr;
      int der_len = i2d_ECDSA_SIG(es.get(), &der);
      if (der_len <= 0) break;
      crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.pkey.get(), nullptr));
      good = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
             EVP_PKEY_verify(ctx.get(), der, der_len, U(digest), digest.size()) == 1;
      OPENSSL_free(der);
      break;
    }
    case kAlgoEdDSALegacy: {
      if (key.algorithm != kAlgoEdDSALegacy || sig.mpis.size() != 2 ||
          sig.mpis[0].size() > 32 || sig.mpis[1].size() > 32) break;
      // R and S, each left-padded to 32 octets.
      std::string raw(64, '\0');
      raw.replace(32 - sig.mpis[0].size(), sig.mpis[0].size(), sig.mpis[0]);
      raw.replace(64 - sig.mpis[1].size(), sig.mpis[1].size(), sig.mpis[1]);
      crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
      good = ctx &&
             EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr,
                                     key.pkey.get(), nullptr) == 1 &&
             EVP_DigestVerify(ctx.get(), U(raw), raw.size(), U(digest), digest.size()) == 1;
      break;
    }
    default:
      return Failf("unsupported signature algorithm {}", sig.pub_algo);
  }
  crypto::ClearOsslErrors();
  if (!good) return Failf("signature does not verify");
  return Ok();
}

}  // namespace qo::openpgpkit::pgp
