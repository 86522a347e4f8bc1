// SSH public keys: the wire blobs of RFC 4253, 5656 and 8709, the
// authorized_keys line form, and OpenSSH's SHA-256 fingerprint.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::ssh {

inline constexpr std::string_view kEd25519 = "ssh-ed25519";
inline constexpr std::string_view kRsa = "ssh-rsa";
inline constexpr std::string_view kEcdsaP256 = "ecdsa-sha2-nistp256";
inline constexpr std::string_view kEcdsaP384 = "ecdsa-sha2-nistp384";
inline constexpr std::string_view kEcdsaP521 = "ecdsa-sha2-nistp521";

struct Certificate;

// A public key or certificate as its wire blob, with the fields of the key
// types this program reads. Other types keep only their name and blob.
struct PublicKey {
  std::string type;
  std::string blob;
  // ssh-ed25519: the 32-byte key.
  std::string ed25519;
  // ecdsa-sha2-*: the curve name ("nistp256", ...) and the SEC 1 point.
  std::string curve;
  std::string point;
  // ssh-rsa: exponent and modulus, big-endian magnitudes.
  std::string rsa_e;
  std::string rsa_n;

  bool IsCertificate() const;
};

// The certificate type for a plain key type and back ("" when none).
std::string CertTypeFor(std::string_view key_type);
std::string KeyTypeOfCert(std::string_view cert_type);

// Parses a plain key blob (a certificate blob fails; see ParseCertificate).
// Known types must be complete and well formed with nothing after them.
Result<PublicKey> ParsePublicKey(std::string_view blob);

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l
// prints it.
std::string Fingerprint(std::string_view blob);

// One authorized_keys style line: optional options, the type, the base64
// blob and an optional comment.
struct AuthorizedKey {
  std::string options;
  std::string type;
  std::string blob;
  std::string comment;
  // Set for a key line, unset for a certificate line.
  std::optional<PublicKey> key;
};

// Reads a line as ssh-keygen and sshd do. A certificate line is checked to
// decode as a certificate. Errors read "parsing the key line: ...".
Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line);

// "<type> <base64>[ <comment>]" with no line break.
std::string AuthorizedKeyLine(std::string_view blob,
                              std::string_view comment = "");

// The type name at the start of a blob; "" when it has none.
std::string BlobType(std::string_view blob);

}  // namespace qo::ssh
