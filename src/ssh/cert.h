// OpenSSH certificates (the v01 formats of PROTOCOL.certkeys): every field,
// a parser of outside blobs and an encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "ssh/keys.h"

namespace qo::ssh {

inline constexpr uint32_t kUserCert = 1;
inline constexpr uint32_t kHostCert = 2;
// valid_before of a certificate without an end.
inline constexpr uint64_t kCertForever = ~uint64_t{0};

struct Certificate {
  std::string type;  // "ecdsa-sha2-nistp256-cert-v01@openssh.com", ...
  std::string nonce;
  // The certified key, as its plain blob and fields.
  PublicKey key;
  uint64_t serial = 0;
  uint32_t cert_type = kUserCert;
  std::string key_id;
  std::vector<std::string> principals;
  uint64_t valid_after = 0;
  uint64_t valid_before = kCertForever;
  // Name and data field contents as they stand on the wire, in order (the
  // data of force-command, for one, is itself a wire string).
  std::vector<std::pair<std::string, std::string>> critical_options;
  std::vector<std::pair<std::string, std::string>> extensions;
  std::string reserved;
  std::string signature_key;  // the CA's public key blob
  std::string signature;      // the signature blob over everything before it
  // The whole certificate blob (set by the parser and by Encode).
  std::string blob;
};

// Parses a certificate blob; the certified key must be a type this library
// knows, every list well formed, nothing after the signature. Errors read
// "the certificate ...".
Result<Certificate> ParseCertificate(std::string_view blob);

// The bytes the CA signs: the blob up to and without the signature field.
std::string CertSignedPart(const Certificate& cert);

// Fills cert.blob from the fields (signature included as it stands).
void EncodeCertificate(Certificate& cert);

// The options or extensions field: string(name), string(data) for each.
std::string EncodeCertOptions(
    const std::vector<std::pair<std::string, std::string>>& options);

}  // namespace qo::ssh
