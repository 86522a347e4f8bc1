#include "applesign/chain.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "crypto/der.h"

namespace qo::applesign {

namespace der = crypto::der;

Result<Certificate> ParseCertificate(std::string_view bytes) {
  if (!crypto::FitsInt(bytes.size())) return Failf("the certificate is too long");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  if (cert == nullptr) return Fail(crypto::OsslError("parsing the certificate"));
  std::shared_ptr<X509> owned(cert, X509_free);
  if (p != reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size()) {
    return Failf("parsing the certificate: trailing data");
  }
  return Certificate{std::string(bytes), std::move(owned)};
}

Result<crypto::Pkey> PublicKeyOf(const Certificate& cert) {
  EVP_PKEY* key = X509_get_pubkey(cert.x509.get());
  if (key == nullptr) return Fail(crypto::OsslError("reading the certificate's key"));
  return crypto::Pkey(key);
}

std::string KeyAlgorithmName(const crypto::Pkey& key) {
  switch (key.BaseId()) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return "RSA";
    case EVP_PKEY_EC:
      return "ECDSA";
    case EVP_PKEY_ED25519:
      return "Ed25519";
    case EVP_PKEY_DSA:
      return "DSA";
    default:
      return "unknown";
  }
}

Result<IssuerSerial> IssuerAndSerial(std::string_view cert_der) {
  der::DerReader outer(cert_der);
  std::string_view cert, tbs;
  if (!outer.Read(der::kSequence, &cert)) return Failf("the certificate is not DER");
  der::DerReader certificate(cert);
  if (!certificate.Read(der::kSequence, &tbs)) return Failf("the certificate is not DER");
  der::DerReader fields(tbs);
  std::string_view ignored, serial, issuer;
  if (!fields.SkipOptional(der::ContextConstructed(0)) ||
      !fields.Read(der::kInteger, &ignored, &serial) ||
      !fields.Read(der::kSequence, &ignored) ||
      !fields.Read(der::kSequence, &ignored, &issuer)) {
    return Failf("the certificate is not DER");
  }
  return IssuerSerial{std::string(issuer), std::string(serial)};
}

std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string Sha1(std::string_view data) {
  unsigned char out[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace qo::applesign
