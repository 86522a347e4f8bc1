// The identity vertex of a public hybrid key set and its identity sum.
#pragma once

#include "base/result.h"
#include "crypto/ossl.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.pb.h"

namespace qo::companion {

struct GenerateIdentityOutput {
  crypto::Bytes id;          // the encoded vertex
  crypto::Bytes identifier;  // its identity sum (65 bytes)
};

// A vertex with one attribute, "qo.hkswdk", holding the encoded key set.
// The same key set always gives the same bytes.
Result<GenerateIdentityOutput> GenerateIdentity(
    const ::quellora::hybridkeyset::v1::HybridKeySetWithDetachedKeys& keyset);

}  // namespace qo::companion
