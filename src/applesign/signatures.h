// Signatures that the user already has: each --signature file is matched
// against every digest of the plan with the signing certificate's key, in
// whatever form it holds the signature (raw, hexadecimal, any base64).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "applesign/chain.h"
#include "applesign/plan.h"
#include "base/result.h"

namespace qo::applesign {

// Whether `signature` is the certificate key's RSA PKCS #1 v1.5 SHA-256
// signature over the 32-byte digest itself.
Status CheckDigestSignature(const Certificate& cert, std::string_view digest,
                            std::string_view signature);

struct SignatureMatch {
  int index = -1;  // the digest matched; -1 for none
  std::string signature;
};
// The first candidate decoding of `data` that signs one of the digests.
SignatureMatch MatchSignature(const Certificate& cert, const std::vector<Digest>& digests,
                              std::string_view data);

// One signature per digest, in digest order, from the files in the order
// given.
Result<std::vector<std::string>> MatchSignatureFiles(const std::vector<std::string>& files,
                                                     const Certificate& cert,
                                                     const std::vector<Digest>& digests);

}  // namespace qo::applesign
