#include "eif/signing.h"

#include <cstdint>

#include "base/byte_reader.h"
#include "crypto/nist.h"
#include "crypto/ossl.h"
#include "eif/cbor.h"

namespace qo::eif {
namespace {

// The protected header {1: -35}: the algorithm ES384.
constexpr std::string_view kProtectedHeader{"\xA1\x01\x38\x22", 4};

Error NotDER(std::string text) {
  return Error::WithCause(
      "the signature is neither r\xE2\x80\x96s nor ASN.1: " + text,
      Error::New(text));
}

Error DoesNotFit() {
  return Error::New("the signature's r or s is missing or does not fit P-384");
}

// One DER element: its tag and its contents.
bool ReadElement(ByteReader& in, uint8_t* tag, std::string_view* contents) {
  uint8_t first = 0;
  if (!in.ReadU8(tag) || !in.ReadU8(&first)) return false;
  size_t length = first;
  if (first & 0x80) {
    int count = first & 0x7F;
    if (count == 0 || count > 4) return false;
    length = 0;
    for (int i = 0; i < count; ++i) {
      uint8_t b = 0;
      if (!in.ReadU8(&b)) return false;
      length = (length << 8) | b;
    }
    // DER writes the shortest length form.
    if (length < 0x80 || (count > 1 && (length >> (8 * (count - 1))) == 0)) {
      return false;
    }
  }
  return in.ReadBytes(length, contents);
}

// An INTEGER's contents as an unsigned magnitude of at most 48 bytes, padded
// on the left; false for zero, a negative number or one that does not fit.
bool Scalar(std::string_view contents, std::string& out) {
  if (contents.empty() || (static_cast<uint8_t>(contents[0]) & 0x80)) {
    return false;
  }
  size_t start = 0;
  while (start < contents.size() && contents[start] == 0) ++start;
  std::string_view magnitude = contents.substr(start);
  if (magnitude.empty() || magnitude.size() > kES384ScalarSize) return false;
  out.append(kES384ScalarSize - magnitude.size(), '\0');
  out.append(magnitude);
  return true;
}

}  // namespace

std::string ES384ProtectedHeader() { return std::string(kProtectedHeader); }

namespace {

// {"register_index": 0, "register_value": [PCR0 bytes as integers]}.
std::string PCRInfo(std::string_view pcr0) {
  std::string out;
  cbor::Head(out, cbor::kMap, 2);
  cbor::Text(out, "register_index");
  cbor::Head(out, cbor::kUnsigned, 0);
  cbor::Text(out, "register_value");
  cbor::Uint8Array(out, pcr0);
  return out;
}

}  // namespace

Result<std::string> SigningPreHash(std::string_view pcr0) {
  std::string out;
  cbor::Head(out, cbor::kArray, 4);
  cbor::Text(out, "Signature1");
  cbor::Bytes(out, ES384ProtectedHeader());
  cbor::Bytes(out, "");
  cbor::Bytes(out, PCRInfo(pcr0));
  return out;
}

Result<std::string> BuildSignatureSection(std::string_view raw_signature,
                                          std::string_view certificate_pem,
                                          std::string_view pcr0) {
  if (raw_signature.size() != kES384SignatureSize) {
    return Failf("raw signature must be {} bytes (r||s), got {}",
                 kES384SignatureSize, raw_signature.size());
  }
  std::string cose;
  cbor::Head(cose, cbor::kArray, 4);
  cbor::Bytes(cose, ES384ProtectedHeader());
  cbor::EmptyMap(cose);
  cbor::Bytes(cose, PCRInfo(pcr0));
  cbor::Bytes(cose, raw_signature);
  return WrapCOSEInSection(cose, certificate_pem);
}

Result<std::string> WrapCOSEInSection(std::string_view cose_sign1,
                                      std::string_view certificate_pem) {
  std::string out;
  cbor::Head(out, cbor::kArray, 1);
  cbor::Head(out, cbor::kMap, 2);
  cbor::Text(out, "signing_certificate");
  cbor::Uint8Array(out, certificate_pem);
  cbor::Text(out, "signature");
  cbor::Uint8Array(out, cose_sign1);
  return out;
}

Result<std::string> RawES384(std::string_view signature) {
  if (signature.size() == kES384SignatureSize) return std::string(signature);
  ByteReader in(signature);
  uint8_t tag = 0;
  std::string_view sequence;
  if (!ReadElement(in, &tag, &sequence)) {
    return Fail(NotDER("asn1: the signature is not one DER element"));
  }
  if (tag != 0x30) return Fail(NotDER("asn1: the signature is not a SEQUENCE"));
  ByteReader items(sequence);
  std::string rs;
  for (int i = 0; i < 2; ++i) {
    if (items.Empty()) return Fail(DoesNotFit());
    std::string_view integer;
    if (!ReadElement(items, &tag, &integer)) {
      return Fail(NotDER("asn1: a member of the sequence is cut short"));
    }
    if (tag != 0x02) return Fail(NotDER("asn1: a member is not an INTEGER"));
    if (!Scalar(integer, rs)) return Fail(DoesNotFit());
  }
  if (!items.Empty()) {
    return Fail(NotDER("asn1: the sequence holds more than r and s"));
  }
  return rs;
}

Status VerifyES384(std::string_view certificate_der, std::string_view tbs,
                   std::string_view rs) {
  const unsigned char* p =
      reinterpret_cast<const unsigned char*>(certificate_der.data());
  crypto::X509Ptr cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificate_der.size())));
  if (!cert) return Fail(crypto::OsslError("reading the signing certificate"));
  EVP_PKEY* raw = X509_get0_pubkey(cert.get());
  if (raw == nullptr) {
    return Fail(crypto::OsslError("reading the certificate's key"));
  }
  EVP_PKEY_up_ref(raw);
  crypto::Pkey key(raw);
  if (crypto::CurveOf(key) != crypto::NistCurve::kP384) {
    return Failf("the signing certificate's key is not a P-384 key");
  }
  auto digest = crypto::Sha384Sum(crypto::ByteView(
      reinterpret_cast<const uint8_t*>(tbs.data()), tbs.size()));
  if (rs.size() != kES384SignatureSize ||
      !crypto::EcdsaVerifyDigestRaw(
          key, digest,
          crypto::ByteView(reinterpret_cast<const uint8_t*>(rs.data()),
                           rs.size()))) {
    return Failf("the signature does not verify with the certificate's key");
  }
  return Ok();
}

}  // namespace qo::eif
