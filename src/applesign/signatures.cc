#include "applesign/signatures.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/hex.h"

namespace qo::applesign {

Status CheckDigestSignature(const Certificate& cert, std::string_view digest,
                            std::string_view signature) {
  auto key = PublicKeyOf(cert);
  if (!key || key->BaseId() != EVP_PKEY_RSA || signature.empty()) {
    crypto::ClearOsslErrors();
    return Failf("no RSA signature");
  }
  crypto::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  int ok = 0;
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1) {
    ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                         digest.size());
  }
  crypto::ClearOsslErrors();
  if (ok != 1) return Failf("the signature does not match the signing certificate");
  return Ok();
}

SignatureMatch MatchSignature(const Certificate& cert, const std::vector<Digest>& digests,
                              std::string_view data) {
  std::vector<std::string> candidates = {std::string(data)};
  std::string compact;
  for (char c : data) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
      compact.push_back(c);
    }
  }
  if (auto hex = HexDecode(compact)) candidates.push_back(*hex);
  for (auto alphabet : {Base64Alphabet::kStandard, Base64Alphabet::kUrl}) {
    for (bool padded : {true, false}) {
      if (auto b = Base64Decode(compact, alphabet, padded)) candidates.push_back(*b);
    }
  }
  for (const std::string& candidate : candidates) {
    for (size_t i = 0; i < digests.size(); ++i) {
      if (CheckDigestSignature(cert, digests[i].value, candidate)) {
        return SignatureMatch{static_cast<int>(i), candidate};
      }
    }
  }
  return {};
}

Result<std::vector<std::string>> MatchSignatureFiles(const std::vector<std::string>& files,
                                                     const Certificate& cert,
                                                     const std::vector<Digest>& digests) {
  std::vector<std::string> signatures(digests.size());
  std::vector<std::string> from(digests.size());
  for (const std::string& file : files) {
    QO_ASSIGN_OR_RETURN(std::string data, ReadFile(file));
    SignatureMatch match = MatchSignature(cert, digests, data);
    if (match.index < 0) {
      return Failf("{} is not the certificate key's signature of any digest of this file", file);
    }
    size_t i = static_cast<size_t>(match.index);
    if (!from[i].empty()) {
      return Failf("{} signs the {} digest, and {} signs it too", file, digests[i].label, from[i]);
    }
    signatures[i] = std::move(match.signature);
    from[i] = file;
  }
  std::vector<Error> missing;
  for (size_t i = 0; i < digests.size(); ++i) {
    if (from[i].empty()) {
      missing.push_back(Errorf("no --signature file signs the {} digest: hex {}, base64 {}",
                               digests[i].label, HexEncode(digests[i].value),
                               Base64Encode(digests[i].value)));
    }
  }
  if (missing.size() == 1) return Fail(missing[0]);
  if (!missing.empty()) return Fail(Error::Join(std::move(missing)));
  return signatures;
}

}  // namespace qo::applesign
