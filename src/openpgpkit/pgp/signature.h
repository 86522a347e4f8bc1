// Version 4 signature packets (RFC 9580 section 5.2.3): their subpackets,
// the hash each signature type covers, and verification with RSA PKCS#1
// v1.5, ECDSA on the NIST curves and EdDSA in its legacy form. MD5 and
// RIPEMD-160 are never accepted; SHA-1 only where the caller allows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "openpgpkit/pgp/keys.h"

namespace qo::openpgpkit::pgp {

inline constexpr uint8_t kHashSHA1 = 2;
inline constexpr uint8_t kHashSHA256 = 8;
inline constexpr uint8_t kHashSHA384 = 9;
inline constexpr uint8_t kHashSHA512 = 10;
inline constexpr uint8_t kHashSHA224 = 11;

inline constexpr uint8_t kSigBinary = 0x00;
inline constexpr uint8_t kSigText = 0x01;
inline constexpr uint8_t kSigGenericCert = 0x10;
inline constexpr uint8_t kSigPositiveCert = 0x13;
inline constexpr uint8_t kSigSubkeyBinding = 0x18;
inline constexpr uint8_t kSigPrimaryKeyBinding = 0x19;
inline constexpr uint8_t kSigDirectKey = 0x1F;
inline constexpr uint8_t kSigKeyRevocation = 0x20;
inline constexpr uint8_t kSigSubkeyRevocation = 0x28;
inline constexpr uint8_t kSigCertRevocation = 0x30;

inline constexpr uint8_t kKeyFlagCertify = 0x01;
inline constexpr uint8_t kKeyFlagSign = 0x02;
inline constexpr uint8_t kKeyFlagEncryptCommunications = 0x04;
inline constexpr uint8_t kKeyFlagEncryptStorage = 0x08;

struct Signature {
  uint8_t type = 0;
  uint8_t pub_algo = 0;
  uint8_t hash_algo = 0;
  std::string hashed;  // version through the hashed subpackets
  std::string left16;
  std::vector<std::string> mpis;  // the algorithm's fields (MPI values)
  // Subpackets (hashed unless noted).
  uint32_t created = 0;
  bool has_created = false;
  std::optional<uint32_t> sig_lifetime;   // 3
  std::optional<uint32_t> key_lifetime;   // 9
  std::vector<uint8_t> preferred_ciphers;  // 11
  uint64_t issuer_key_id = 0;             // 16, hashed or not
  std::string issuer_fingerprint;         // 33 (v4: 20 octets)
  bool primary_user_id = false;           // 25
  std::optional<uint8_t> key_flags;       // 27 (first octet)
  std::optional<uint8_t> revocation_code;  // 29
  std::string revocation_text;
  std::string embedded;                   // 32, the signature packet body
  bool unknown_critical = false;
};

// Reads a signature packet body; only version 4.
Result<Signature> ParseSignature(std::string_view body);

// Whether the signature names `key` as its issuer (fingerprint or key id);
// a signature that names no issuer is treated as possibly anyone's.
bool MayBeIssuedBy(const Signature& sig, const PublicKey& key);

// The hash of a signature over `prefix` (what its type covers), followed by
// its hashed part and the v4 trailer.
Result<std::string> SignatureDigest(const Signature& sig, std::string_view prefix,
                                    bool allow_sha1);

// Verifies the signature with `key` over `prefix` (see SignatureDigest).
// A signature with an unknown critical subpacket never verifies.
Status VerifySignature(const Signature& sig, const PublicKey& key,
                       std::string_view prefix, bool allow_sha1);

// What a certification or revocation of a user ID covers.
std::string UserIDPrefix(const PublicKey& primary, std::string_view user_id);
// What a subkey binding or revocation covers.
std::string SubkeyPrefix(const PublicKey& primary, const PublicKey& subkey);

// A document with every line ending (LF or CRLF) as CRLF: what a text
// signature (type 0x01) covers.
std::string CanonicalText(std::string_view document);

// The OpenSSL digest name of a hash id; empty for one qo never takes.
std::string_view HashName(uint8_t hash_algo);

}  // namespace qo::openpgpkit::pgp
