// The one-use recipient key set that a confidential result is sealed to, and
// the opening of a released result. A set is made for one request and never
// used again.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.pb.h"
#include "quellora/vaultuse/v1/release_result.pb.h"

namespace qo::recipient {

inline constexpr size_t kIDSize = 64;

struct Keys {
  // What the request names as its recipient.
  ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys public_set;
  // The private set in wire form, kept with the request until its result is
  // opened.
  crypto::SecureBytes private_set;
  // SHA3-512 of the public set's hybrid_key_set bytes.
  std::string id;
};

// A fresh X448 and ML-KEM-1024 exchange set.
Result<Keys> New(crypto::Random& random = crypto::SystemRandom());

// The keys that a request named, as the ticket record keeps them.
struct Sealed {
  std::string_view private_set;
  std::string_view id;
};

// The released bytes of a result. With keys, the result must be sealed to
// them and is opened; without, it must be in the clear and hold a value.
Result<crypto::SecureBytes> OpenResult(
    const ::quellora::vaultuse::v1::ReleaseResult* result,
    const Sealed* keys);

}  // namespace qo::recipient
