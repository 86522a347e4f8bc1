// Single-key signature checks and the digest a key-set member applies
// before it signs.
#pragma once

#include "base/result.h"
#include "crypto/ossl.h"
#include "keys/model/ec_key.h"
#include "keys/model/signer_options.h"
#include "keys/model/spec_util.h"

namespace qo::keys {

// Checks `sig` over `msg` with a serialized public key. ECDSA keys take
// `msg` as the digest (the caller hashes) and a DER signature; Edwards keys
// choose their variant by `options` (null: plain); ML-DSA keys verify the
// pure form with the context `ctx` (at most 255 bytes). Other kinds fail
// with "unsupported signature algorithm %T".
Status Verify(const keysv1::SerializedKey& public_key, crypto::ByteView sig,
              crypto::ByteView msg, const SignerOptions* options,
              crypto::ByteView ctx);

// ECDSA over a digest with a DER signature, on any curve of EcdsaPublicKey;
// every failure is false.
bool VerifyASN1(const EcdsaPublicKey& key, crypto::ByteView digest,
                crypto::ByteView der);

// The digest a member of a hybrid key set applies before it signs: none for
// EdDSA, ML-DSA and SLH-DSA, SHA3-256 for RSA, the SHA3 digest of the
// curve's size for ECDSA on P-224 to P-521. Anything else fails with
// "no default hash alg for spec".
Result<HashId> HybridKeySetHashFromSpec(const keysv1::SignatureSpec& spec);

}  // namespace qo::keys
