// Version 4 public-key packet bodies (RFC 9580 section 5.5.2) as the key
// ring reader and the encryptor use them: the fields of each algorithm, the
// fingerprint and key id, and an OpenSSL key for the algorithms qo verifies
// signatures with or encrypts to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"

namespace qo::openpgpkit::pgp {

inline constexpr uint8_t kAlgoRSA = 1;
inline constexpr uint8_t kAlgoRSAEncryptOnly = 2;
inline constexpr uint8_t kAlgoRSASignOnly = 3;
inline constexpr uint8_t kAlgoECDH = 18;
inline constexpr uint8_t kAlgoECDSA = 19;
inline constexpr uint8_t kAlgoEdDSALegacy = 22;
inline constexpr uint8_t kAlgoMLKEM768X25519 = 35;

// Curve OIDs (content octets).
inline constexpr std::string_view kOIDEd25519 =
    std::string_view("\x2B\x06\x01\x04\x01\xDA\x47\x0F\x01", 9);
inline constexpr std::string_view kOIDCurve25519 =
    std::string_view("\x2B\x06\x01\x04\x01\x97\x55\x01\x05\x01", 10);
inline constexpr std::string_view kOIDP256 = std::string_view("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8);
inline constexpr std::string_view kOIDP384 = std::string_view("\x2B\x81\x04\x00\x22", 5);
inline constexpr std::string_view kOIDP521 = std::string_view("\x2B\x81\x04\x00\x23", 5);

struct PublicKey {
  uint32_t created = 0;
  uint8_t algorithm = 0;
  std::string body;         // the whole packet body, as stored
  std::string fingerprint;  // 20 octets
  uint64_t key_id = 0;
  // RSA: n and e; EC algorithms: the curve OID and the point (MPI value).
  std::string n, e;
  std::string oid, point;
  uint8_t kdf_hash = 0, kdf_cipher = 0;  // ECDH
  // Set for the algorithms that sign (1, 3, 19, 22) and that qo encrypts to
  // with OpenSSL (1, 2, 18 on the four curves); unset for others.
  crypto::Pkey pkey;
  // Bits of an RSA modulus; 0 for other algorithms.
  int bits = 0;
};

// Reads a public-key body; v4 only ("unsupported key version %d").
// Algorithms outside the table keep only their body and fingerprint.
Result<PublicKey> ParsePublicKey(std::string_view body);

// 0x99, the body's length in two octets, the body.
std::string HashablePublicKey(std::string_view body);
// SHA-1 of HashablePublicKey.
std::string V4Fingerprint(std::string_view body);

// The curve name gpg prints for an OID: "ed25519", "cv25519", "nistp256"...;
// empty for another.
std::string_view CurveName(std::string_view oid);

}  // namespace qo::openpgpkit::pgp
