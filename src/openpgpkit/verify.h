// Checking a detached signature against a key's transferable public key.
// A signature is good only when it is made by the primary key or by a
// signing subkey with a verified binding and back-signature, over SHA-224,
// SHA-256, SHA-384 or SHA-512, by a key neither revoked nor expired at
// `now`, is not expired itself, and was made neither before its key nor
// after `now`.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace qo::openpgpkit {

struct GoodSignature {
  std::string primary_fingerprint;
  std::string user_id;  // the key's primary user ID; empty when it has none
  Time signed_at{};
};

// `armored_key` holds one key; `signature` is binary (dearmored) and may
// hold several signature packets: the first one by this key is checked.
// Reading the key fails "reading the key: %w".
Result<GoodSignature> VerifyDetached(std::string_view armored_key,
                                     std::string_view signature,
                                     std::string_view document, Time now);

}  // namespace qo::openpgpkit
