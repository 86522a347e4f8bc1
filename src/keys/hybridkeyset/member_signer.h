// Member signers: the keys that sign for a hybrid key set. A member signer
// gives its public key and signs either a whole signing message (options
// kNone) or the digest named by its options.
#pragma once

#include <memory>

#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "keys/model/runtime_key.h"
#include "keys/model/signer_options.h"

namespace qo::hybridkeyset {

class MemberSigner {
 public:
  virtual ~MemberSigner() = default;
  // The public key of the signing key.
  virtual Result<keys::RuntimeKey> Public() const = 0;
  // With `opts` kNone, signs `data` itself (EdDSA pure, ML-DSA pure with an
  // empty context). Otherwise `data` is the digest named by `opts` and the
  // result is a signature over that digest (ASN.1 DER for ECDSA).
  virtual Result<crypto::Bytes> Sign(crypto::Random& random,
                                     crypto::ByteView data,
                                     keys::HashId opts) const = 0;
};

// Whether an in-memory key of this kind can sign: ECDSA (P-256, P-384,
// P-521), Ed25519, Ed448, RSA, ML-DSA (with or without its seed), SLH-DSA
// and secp256k1 private keys.
bool CanSign(const keys::RuntimeKey& key);

// A member signer over an in-memory private key; fails with
// "key does not conform to signer (%T)" for a kind that cannot sign.
//
// ECDSA keys sign the given digest; Edwards and ML-DSA keys sign only with
// options kNone (ML-DSA deterministically); RSA signs a digest with
// PKCS #1 v1.5; secp256k1 signs a digest deterministically. SLH-DSA keys
// conform but their signing is refused ("slh-dsa signing is not
// supported").
Result<std::shared_ptr<const MemberSigner>> SignerFromKey(keys::RuntimeKey key);

}  // namespace qo::hybridkeyset
