// SSH signatures (RFC 5656 section 3.1.2, RFC 8709): the blob
// string(type), string(signature), with ECDSA's r and s as two mpints.
// Signers hold private keys behind one interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"
#include "ssh/keys.h"

namespace qo::ssh {

// An ECDSA signature in DER (as OpenSSL and hardware keys give it) as the
// SSH signature blob of `key_type` (an ecdsa-sha2-* type).
Result<std::string> EcdsaSignatureFromDer(std::string_view key_type,
                                          std::string_view der);

// Checks an SSH signature blob over `data` with a plain key (ecdsa-sha2-*
// and ssh-ed25519). Failure names what is wrong.
Status Verify(const PublicKey& key, std::string_view data,
              std::string_view signature);

// A private key that signs for an SSH identity.
class Signer {
 public:
  virtual ~Signer() = default;
  // The plain public key blob.
  virtual const std::string& PublicBlob() const = 0;
  // The SSH signature blob over `data`; `flags` are the agent's sign flags.
  virtual Result<std::string> Sign(std::string_view data, uint32_t flags) = 0;
};

// The plain key blob of an OpenSSL public or private key (P-256/384/521 and
// Ed25519).
Result<std::string> PublicBlobOf(const crypto::Pkey& key);

// A signer over an OpenSSL private key (P-256/384/521 and Ed25519).
Result<std::shared_ptr<Signer>> NewPkeySigner(crypto::Pkey key);

}  // namespace qo::ssh
