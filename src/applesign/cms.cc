#include "applesign/cms.h"

#include <openssl/evp.h>

#include "base/base64.h"
#include "crypto/der.h"

namespace qo::applesign {

namespace der = crypto::der;

namespace {

constexpr std::string_view kOidData = "1.2.840.113549.1.7.1";
constexpr std::string_view kOidSignedData = "1.2.840.113549.1.7.2";
constexpr std::string_view kOidContentType = "1.2.840.113549.1.9.3";
constexpr std::string_view kOidMessageDigest = "1.2.840.113549.1.9.4";
constexpr std::string_view kOidSigningTime = "1.2.840.113549.1.9.5";
constexpr std::string_view kOidTimeStampToken = "1.2.840.113549.1.9.16.2.14";
constexpr std::string_view kOidCDHashesPlist = "1.2.840.113635.100.9.1";
constexpr std::string_view kOidCDHashes2 = "1.2.840.113635.100.9.2";
constexpr std::string_view kOidSha256 = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";

// Attribute ::= SEQUENCE { attrType OID, attrValues SET OF value }, with one
// value.
std::string Attribute(std::string_view oid, std::string value) {
  return der::Sequence({der::Oid(oid), der::Set({std::move(value)})});
}

std::string AlgorithmIdentifier(std::string_view oid) { return der::Sequence({der::Oid(oid)}); }

}  // namespace

std::string Attributes::Digest() const { return Sha256(der_); }

std::string CdhashesPlist(std::string_view cdhash20) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>cdhashes</key>\n"
      "\t<array>\n"
      "\t\t<data>\n"
      "\t\t";
  text += Base64Encode(cdhash20);
  text += "\n\t\t</data>\n\t</array>\n</dict>\n</plist>\n";
  return text;
}

Result<Attributes> NewAttributes(std::string_view message_digest, int64_t signing_seconds,
                                 std::vector<std::string> added) {
  QO_ASSIGN_OR_RETURN(std::string time, der::EncodeTime(signing_seconds));
  std::vector<std::string> attrs;
  attrs.push_back(Attribute(kOidContentType, der::Oid(kOidData)));
  attrs.push_back(Attribute(kOidSigningTime, std::move(time)));
  attrs.push_back(Attribute(kOidMessageDigest, der::OctetString(message_digest)));
  for (std::string& a : added) attrs.push_back(std::move(a));
  Attributes out;
  out.der_ = der::Set(attrs);
  std::sort(attrs.begin(), attrs.end());
  out.attrs_ = std::move(attrs);
  return out;
}

Result<Attributes> CodeAttributes(std::string_view cdhash, int64_t signing_seconds) {
  if (cdhash.size() != 32) {
    return Failf("a SHA-256 cdhash is {} bytes, got {}", 32, cdhash.size());
  }
  std::vector<std::string> added;
  added.push_back(
      Attribute(kOidCDHashesPlist, der::OctetString(CdhashesPlist(cdhash.substr(0, 20)))));
  added.push_back(Attribute(
      kOidCDHashes2, der::Sequence({der::Oid(kOidSha256), der::OctetString(cdhash)})));
  return NewAttributes(cdhash, signing_seconds, std::move(added));
}

Result<Attributes> InstallerAttributes(std::string_view checksum, int64_t signing_seconds) {
  if (checksum.empty()) return Failf("the table of contents checksum is empty");
  return NewAttributes(Sha256(checksum), signing_seconds, {});
}

Status CheckSignature(const crypto::Pkey& key, std::string_view data, std::string_view signature) {
  crypto::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return Fail(crypto::OsslError("checking the signature"));
  }
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  crypto::ClearOsslErrors();
  if (ok != 1) return Failf("crypto/rsa: verification error");
  return Ok();
}

Result<std::string> SignedData(const Attributes& attrs, std::string_view signature,
                               const Chain& chain, const Token* token) {
  if (chain.empty()) return Failf("the certificate chain is empty");
  QO_ASSIGN_OR_RETURN(crypto::Pkey leaf_key, PublicKeyOf(chain[0]));
  if (leaf_key.BaseId() != EVP_PKEY_RSA) {
    return Failf("the signing certificate has a {} key, not RSA", KeyAlgorithmName(leaf_key));
  }
  if (auto ok = CheckSignature(leaf_key, attrs.DER(), signature); !ok) {
    return Fail(Wrap(ok.error(), "the signature does not match the signing certificate"));
  }
  QO_ASSIGN_OR_RETURN(IssuerSerial sid, IssuerAndSerial(chain[0].der));

  std::vector<std::string> certs;
  for (const Certificate& cert : chain) {
    for (const std::string& added : certs) {
      if (added == cert.der) return Failf("certificate already added");
    }
    certs.push_back(cert.der);
  }
  // [0] IMPLICIT SET OF: the members in DER order.
  std::string cert_set = der::Set(certs);
  cert_set[0] = static_cast<char>(der::ContextConstructed(0));

  // signedAttrs [0] IMPLICIT: the same bytes as the signed SET, re-tagged.
  std::string signed_attrs = attrs.DER();
  signed_attrs[0] = static_cast<char>(der::ContextConstructed(0));

  std::vector<std::string> signer = {
      der::Integer(1),
      der::Sequence({sid.issuer, sid.serial}),
      AlgorithmIdentifier(kOidSha256),
      signed_attrs,
      AlgorithmIdentifier(kOidSha256WithRsa),
      der::OctetString(signature),
  };
  if (token != nullptr) {
    std::string unsigned_attrs = der::Set({Attribute(kOidTimeStampToken, token->content_info)});
    unsigned_attrs[0] = static_cast<char>(der::ContextConstructed(1));
    signer.push_back(std::move(unsigned_attrs));
  }
  std::string signed_data = der::Sequence({
      der::Integer(1),
      der::Set({AlgorithmIdentifier(kOidSha256)}),
      der::Sequence({der::Oid(kOidData)}),
      cert_set,
      der::Set({der::Sequence(signer)}),
  });
  return der::Sequence({der::Oid(kOidSignedData),
                        der::Constructed(der::ContextConstructed(0), {signed_data})});
}

}  // namespace qo::applesign
