// Enclave image signatures: the COSE Sig_structure over an image's PCR0 that
// the service signs with an ES384 key, the service's signature brought to the
// raw r||s form, and its check against the signing certificate before it is
// attached to an image.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::eif {

inline constexpr size_t kES384ScalarSize = 48;
inline constexpr size_t kES384SignatureSize = 2 * kES384ScalarSize;

// The COSE protected header {1: -35}: the algorithm ES384.
std::string ES384ProtectedHeader();

// The CBOR Sig_structure ["Signature1", << {1: -35} >>, h'', << {
// "register_index": 0, "register_value": [PCR0 bytes as integers] } >>].
Result<std::string> SigningPreHash(std::string_view pcr0);

// The data of an image's signature section for a raw r||s signature over
// the image's PCR0: one entry holding the certificate's PEM text and the
// untagged COSE_Sign1 [<< {1: -35} >>, {}, << PCR info >>, r||s].
Result<std::string> BuildSignatureSection(std::string_view raw_signature,
                                          std::string_view certificate_pem,
                                          std::string_view pcr0);

// The one-entry signature section of a COSE_Sign1 and the certificate PEM,
// both written as arrays of byte values.
Result<std::string> WrapCOSEInSection(std::string_view cose_sign1,
                                      std::string_view certificate_pem);

// The service's signature as 96 bytes r||s: 96 bytes are taken as they are;
// anything else must be a DER sequence of two positive integers of at most
// 384 bits (bytes after the sequence are ignored), each written as 48
// big-endian bytes.
Result<std::string> RawES384(std::string_view signature);

// Checks an r||s signature as ES384 (ECDSA P-384 over SHA-384) of `tbs` by
// the public key of a DER X.509 certificate.
Status VerifyES384(std::string_view certificate_der, std::string_view tbs,
                   std::string_view rs);

}  // namespace qo::eif
