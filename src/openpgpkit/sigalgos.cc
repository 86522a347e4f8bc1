#include "openpgpkit/sigalgos.h"

#include <openssl/ecdsa.h>

#include "crypto/ossl.h"
#include "openpgpkit/packet.h"
#include "openpgpkit/pkesk.h"

namespace qo::openpgpkit {

namespace {

std::string Magnitude(const BIGNUM* n) {
  std::string out(BN_num_bytes(n), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

const std::map<uint8_t, SignatureAlgo>& SignatureAlgos() {
  static const auto* table = new std::map<uint8_t, SignatureAlgo>{
      {kPubKeyAlgoRSA,
       {[](uint8_t hash) -> std::optional<uint8_t> { return hash; },
        [](std::string_view raw) -> Result<std::string> { return EncodeMPI(raw); }}},
      {kPubKeyAlgoECDSA,
       {[](uint8_t hash) -> std::optional<uint8_t> { return hash; },
        EncodeECDSASignature}},
      {kPubKeyAlgoEdDSALegacy,
       {[](uint8_t) -> std::optional<uint8_t> { return std::nullopt; },
        EncodeEdDSASignature}},
  };
  return *table;
}

Result<std::string> EncodeECDSASignature(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  if (!crypto::FitsInt(der.size())) return Failf("parsing DER ECDSA signature: too long");
  crypto::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) {
    return Fail(Wrap(crypto::OsslError("asn1: structure error"),
                     "parsing DER ECDSA signature"));
  }
  size_t used = p - reinterpret_cast<const unsigned char*>(der.data());
  if (used != der.size()) {
    return Failf("trailing bytes after DER ECDSA signature: {}", der.size() - used);
  }
  const BIGNUM* r = ECDSA_SIG_get0_r(sig.get());
  const BIGNUM* s = ECDSA_SIG_get0_s(sig.get());
  if (!r || !s || BN_is_negative(r) || BN_is_negative(s)) {
    return Failf("invalid DER ECDSA signature components");
  }
  return EncodeMPI(Magnitude(r)) + EncodeMPI(Magnitude(s));
}

Result<std::string> EncodeEdDSASignature(std::string_view raw) {
  if (raw.size() != 64) {
    return Failf("signer returned {} bytes, want {}-byte ed25519 signature",
                 raw.size(), 64);
  }
  return EncodeMPI(raw.substr(0, 32)) + EncodeMPI(raw.substr(32));
}

}  // namespace qo::openpgpkit
