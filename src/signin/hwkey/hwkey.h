// Key stores: where the device keeps its P-256 signing keys (the TPM, the
// Secure Enclave, or the software store, which hands the private key back to
// the caller to keep). A key is named by its store's name and a handle that
// callers save and give back, never looking inside.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "keys/hybridkeyset/member_signer.h"
#include "keys/model/ec_key.h"
#include "keys/model/signer_options.h"

namespace qo::hwkey {

// No hardware store can be used here; callers fall back to software where
// that is allowed. Stores put it in front of their own cause.
inline constexpr Sentinel kErrUnavailable{"no hardware key store"};
// The store has no key of that handle, or not with the expected public key.
inline constexpr Sentinel kErrKeyMismatch{
    "the key store does not hold this key"};

// "<sentinel's text>: <detail>", matching the sentinel.
Error Unavailable(std::string_view detail);
Error Mismatch(std::string_view detail);

// A P-256 key held by a store. It is a member signer, so it serves as is
// wherever a signer is wanted (the device identity, DPoP proofs): Sign takes
// a 32-byte digest and gives an ASN.1 DER ECDSA signature.
class Key : public hybridkeyset::MemberSigner {
 public:
  // Releases what the key holds open.
  virtual Status Close() = 0;
  // What Load and Delete of the store take.
  virtual Result<crypto::SecureBytes> Handle() const = 0;
  virtual const keys::EcdsaPublicKey& PublicKey() const = 0;

  Result<keys::RuntimeKey> Public() const override {
    return keys::RuntimeKey(PublicKey());
  }
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Deletes the key of the handle, where the store holds keys of its own.
  virtual Status Delete(crypto::ByteView handle) = 0;
  // A new P-256 key in the store.
  virtual Result<std::shared_ptr<Key>> Generate() = 0;
  // Opens a key made earlier; its public key must be `expected`.
  virtual Result<std::shared_ptr<Key>> Load(
      crypto::ByteView handle, const keys::EcdsaPublicKey* expected) = 0;
  // Saved by callers and given back to Stores::Named.
  virtual std::string Name() const = 0;
};

// The expected key must be a P-256 key ("%w: no expected P-256 public key",
// kErrKeyMismatch) and equal to the actual one (kErrKeyMismatch).
Status CheckPublic(const keys::EcdsaPublicKey& actual,
                   const keys::EcdsaPublicKey* expected);

// A key signs a 32-byte digest, and options that name a hash must name one
// of 32 bytes.
Status CheckDigest(crypto::ByteView digest, keys::HashId opts);

}  // namespace qo::hwkey
