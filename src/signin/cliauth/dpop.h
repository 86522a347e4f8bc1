// DPoP proofs (RFC 9449): a short JWT, signed with the account's P-256 key,
// that binds a request's method and URL (and, on API calls, the access
// token) to that key. The signer knows nothing of stores or HTTP: it is
// given a key, or makes one in memory, and writes proofs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"
#include "frame/authn.h"
#include "keys/hybridkeyset/member_signer.h"

namespace qo::cliauth {

// Immutable once made; Proof may run on several threads at once.
class DPoPSigner final : public authn::Prover {
 public:
  // One new proof for one request; an empty access token means no "ath".
  Result<std::string> Proof(std::string_view method, std::string_view url,
                            std::string_view access_token) override;

  // The public point's coordinates, big-endian (32 bytes each).
  const crypto::Bytes& x() const { return x_; }
  const crypto::Bytes& y() const { return y_; }

 private:
  friend Result<std::shared_ptr<DPoPSigner>> NewDPoPSignerFromKey(
      std::shared_ptr<const hybridkeyset::MemberSigner> key);
  DPoPSigner(std::shared_ptr<const hybridkeyset::MemberSigner> key,
             crypto::Bytes x, crypto::Bytes y);

  std::shared_ptr<const hybridkeyset::MemberSigner> key_;
  crypto::Bytes x_;
  crypto::Bytes y_;
  std::string header_;  // the encoded header, the same for every proof
};

// A new P-256 key in memory; nothing stores it.
Result<std::shared_ptr<DPoPSigner>> NewDPoPSigner();
// A PKCS #8 DER private key, which must be ECDSA on P-256.
Result<std::shared_ptr<DPoPSigner>> LoadDPoPSigner(crypto::ByteView pkcs8);
// Any key that gives its public key and signs a SHA-256 digest: a key
// store's key serves as is.
Result<std::shared_ptr<DPoPSigner>> NewDPoPSignerFromKey(
    std::shared_ptr<const hybridkeyset::MemberSigner> key);

// The request URL as a proof names it: parsed and written again without its
// fragment; a text that does not parse is kept as it is.
std::string CanonicalHTU(std::string_view url);

// The 64-byte JOSE form (r || s) of a DER ECDSA signature on P-256: the DER
// must be exact, and r and s positive and at most 256 bits.
Result<crypto::Bytes> JoseSignature(crypto::ByteView der);

}  // namespace qo::cliauth
