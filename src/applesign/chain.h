// A certificate chain as the Apple signing road holds it: each certificate's
// DER exactly as read, and OpenSSL's parse of it. Leaf first, root last.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "base/result.h"
#include "crypto/ossl.h"

namespace qo::applesign {

struct Certificate {
  std::string der;
  std::shared_ptr<X509> x509;
};

using Chain = std::vector<Certificate>;

// Parses one DER certificate; trailing bytes are refused.
Result<Certificate> ParseCertificate(std::string_view der);

// The certificate's public key.
Result<crypto::Pkey> PublicKeyOf(const Certificate& cert);

// The name of a key's algorithm as messages print it: "RSA", "ECDSA",
// "Ed25519", "DSA", ...
std::string KeyAlgorithmName(const crypto::Pkey& key);

// The raw issuer Name and serialNumber INTEGER encodings of a certificate,
// taken from its DER.
struct IssuerSerial {
  std::string issuer;  // the whole Name element
  std::string serial;  // the whole INTEGER element
};
Result<IssuerSerial> IssuerAndSerial(std::string_view cert_der);

// SHA-1, SHA-256 and so on over bytes, as raw digests.
std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);

}  // namespace qo::applesign
