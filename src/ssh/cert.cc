#include "ssh/cert.h"

#include "base/byte_reader.h"
#include "ssh/wire.h"

namespace qo::ssh {
namespace {

// The certified key's fields in a certificate of `key_type`, read from `r`
// and written again as the plain key's blob.
Result<PublicKey> ReadCertifiedKey(std::string_view key_type, ByteReader& r) {
  Writer plain;
  plain.String(key_type);
  std::string_view a, b;
  if (key_type == kEd25519) {
    if (!ReadString(r, &a)) return Failf("the certificate's key is cut short");
    plain.String(a);
  } else if (key_type == kEcdsaP256 || key_type == kEcdsaP384 ||
             key_type == kEcdsaP521) {
    if (!ReadString(r, &a) || !ReadString(r, &b)) {
      return Failf("the certificate's key is cut short");
    }
    plain.String(a).String(b);
  } else if (key_type == kRsa) {
    if (!ReadMpint(r, &a) || !ReadMpint(r, &b)) {
      return Failf("the certificate's key is cut short");
    }
    plain.Mpint(a).Mpint(b);
  } else {
    return Failf("the certificate is for a {} key, which qo does not read",
                 key_type);
  }
  Result<PublicKey> key = ParsePublicKey(plain.Bytes());
  if (!key) return Fail(Wrap(std::move(key).error(), "the certificate's key"));
  return key;
}

void WriteCertifiedKey(const PublicKey& key, Writer& w) {
  ByteReader r(key.blob);
  std::string_view type;
  ReadString(r, &type);
  w.Raw(r.Rest());  // the key's fields follow its type name unchanged
}

Status ReadOptions(std::string_view field, std::string_view what,
                   std::vector<std::pair<std::string, std::string>>& out) {
  ByteReader r(field);
  while (!r.Empty()) {
    std::string_view name, data;
    if (!ReadString(r, &name) || !ReadString(r, &data)) {
      return Failf("the certificate's {} are malformed", what);
    }
    out.emplace_back(std::string(name), std::string(data));
  }
  return Ok();
}

}  // namespace

Result<Certificate> ParseCertificate(std::string_view blob) {
  ByteReader r(blob);
  std::string_view type, nonce, key_id, principals, critical, extensions,
      reserved, signature_key, signature;
  if (!ReadString(r, &type)) return Failf("the certificate has no type");
  std::string key_type = KeyTypeOfCert(type);
  if (key_type.empty()) {
    return Failf("the certificate has type {:?}, not a certificate type",
                 std::string(type));
  }
  Certificate cert;
  cert.type = std::string(type);
  if (!ReadString(r, &nonce)) return Failf("the certificate is cut short");
  cert.nonce = std::string(nonce);
  QO_ASSIGN_OR_RETURN(cert.key, ReadCertifiedKey(key_type, r));
  if (!r.ReadU64(&cert.serial) || !r.ReadU32(&cert.cert_type) ||
      !ReadString(r, &key_id) || !ReadString(r, &principals) ||
      !r.ReadU64(&cert.valid_after) || !r.ReadU64(&cert.valid_before) ||
      !ReadString(r, &critical) || !ReadString(r, &extensions) ||
      !ReadString(r, &reserved) || !ReadString(r, &signature_key) ||
      !ReadString(r, &signature)) {
    return Failf("the certificate is cut short");
  }
  if (!r.Empty()) {
    return Failf("the certificate has {} bytes after its signature",
                 r.Remaining());
  }
  if (cert.cert_type != kUserCert && cert.cert_type != kHostCert) {
    return Failf("the certificate has unknown type {}", cert.cert_type);
  }
  cert.key_id = std::string(key_id);
  ByteReader names(principals);
  while (!names.Empty()) {
    std::string_view name;
    if (!ReadString(names, &name)) {
      return Failf("the certificate's principals are malformed");
    }
    cert.principals.emplace_back(name);
  }
  QO_TRY(ReadOptions(critical, "critical options", cert.critical_options));
  QO_TRY(ReadOptions(extensions, "extensions", cert.extensions));
  cert.reserved = std::string(reserved);
  if (BlobType(signature_key).empty()) {
    return Failf("the certificate's signing key has no type");
  }
  cert.signature_key = std::string(signature_key);
  cert.signature = std::string(signature);
  cert.blob = std::string(blob);
  return cert;
}

std::string EncodeCertOptions(
    const std::vector<std::pair<std::string, std::string>>& options) {
  Writer w;
  for (const auto& [name, data] : options) w.String(name).String(data);
  return w.Take();
}

std::string CertSignedPart(const Certificate& cert) {
  Writer w;
  w.String(cert.type).String(cert.nonce);
  WriteCertifiedKey(cert.key, w);
  w.U64(cert.serial).U32(cert.cert_type).String(cert.key_id);
  Writer names;
  for (const std::string& name : cert.principals) names.String(name);
  w.String(names.Bytes());
  w.U64(cert.valid_after).U64(cert.valid_before);
  w.String(EncodeCertOptions(cert.critical_options));
  w.String(EncodeCertOptions(cert.extensions));
  w.String(cert.reserved).String(cert.signature_key);
  return w.Take();
}

void EncodeCertificate(Certificate& cert) {
  Writer w;
  w.Raw(CertSignedPart(cert)).String(cert.signature);
  cert.blob = w.Take();
}

}  // namespace qo::ssh
