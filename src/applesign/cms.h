// The CMS signed attributes that the vault key's signature covers, rebuilt
// byte for byte from a cdhash or a package checksum and the signing time, and
// the detached SignedData that carries the signature, the chain and the
// time-stamp token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "applesign/chain.h"
#include "applesign/timestamp.h"
#include "base/result.h"

namespace qo::applesign {

class Attributes {
 public:
  // The attribute list as a SET OF with the universal SET tag: the bytes
  // whose SHA-256 is signed.
  const std::string& DER() const { return der_; }
  // SHA-256 of DER().
  std::string Digest() const;

 private:
  friend Result<Attributes> NewAttributes(std::string_view, int64_t, std::vector<std::string>);
  std::vector<std::string> attrs_;  // each a whole Attribute, in DER order
  std::string der_;
};

// The signed attributes of one Mach-O slice: content type, signing time,
// message digest (the cdhash), the cdhash with its algorithm and the cdhashes
// property list. The signing time counts whole seconds since 1970.
Result<Attributes> CodeAttributes(std::string_view cdhash, int64_t signing_seconds);
// The signed attributes of a flat package: content type, signing time and the
// SHA-256 of the table-of-contents checksum.
Result<Attributes> InstallerAttributes(std::string_view checksum, int64_t signing_seconds);
// The attributes of a message digest and signing time, with `added` ones.
Result<Attributes> NewAttributes(std::string_view message_digest, int64_t signing_seconds,
                                 std::vector<std::string> added);

// The XML property list {"cdhashes": [cdhash20]}.
std::string CdhashesPlist(std::string_view cdhash20);

// The DER ContentInfo of a detached SignedData over `attrs`, signed with
// `signature` (RSA PKCS #1 v1.5, SHA-256) by the chain's leaf; the token, when
// given, goes into the unsigned attributes.
Result<std::string> SignedData(const Attributes& attrs, std::string_view signature,
                               const Chain& chain, const Token* token);

// Whether `signature` is the leaf key's sha256WithRSAEncryption signature of
// `data`; the error says why not.
Status CheckSignature(const crypto::Pkey& key, std::string_view data, std::string_view signature);

}  // namespace qo::applesign
