// An account's SSH key as the agent keyring signs with it: a key store's
// P-256 key, whose DER signatures become SSH signature blobs.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "keys/model/ec_key.h"
#include "signin/hwkey/hwkey.h"
#include "ssh/signature.h"

namespace qo::engine::sshcerts {

// The ecdsa-sha2-nistp256 blob of a P-256 public key ("encoding the SSH
// key: ..." for another curve).
Result<std::string> PublicBlob(const keys::EcdsaPublicKey& key);

// A signer over a store's key.
Result<std::shared_ptr<ssh::Signer>> KeySigner(std::shared_ptr<hwkey::Key> key);

}  // namespace qo::engine::sshcerts
