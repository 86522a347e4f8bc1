// The org trust key's shape, the check that a private half belongs to a
// public half, and the identity (vertex and sum) that stands for an anchor.
#pragma once

#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "keys/orgtrust/errors.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.pb.h"

namespace qo::orgtrust {

namespace hksv1 = ::quellora::hybridkeyset::v1;
using crypto::Bytes;
using crypto::ByteView;

inline constexpr std::string_view kKeyPairProbe =
    "quellora.orgtrust/key-pair-check/v1";

// Checks that a key set is [ECDSA P-256, Ed25519, ML-DSA-44] with key hashes
// of the required sizes and three detached keys at their own indexes. The
// detached keys are not compared with their hashes.
Status ValidateKey(const hksv1::HybridKeySetWithDetachedKeys& hkswdk);

// Checks that `priv` is the private half of the anchor `pub`: both carry the
// same header bytes and a probe signed with `priv` verifies under `pub`.
Status CheckKeyPair(const hksv1::HybridKeySetWithDetachedKeys& pub,
                    const hksv1::HybridKeySetWithDetachedKeys& priv,
                    crypto::Random& random = crypto::SystemRandom());

struct Identity {
  Bytes vertex;  // the deterministically encoded identity vertex
  Bytes sum;     // its identity sum (65 bytes)
};
// The identity of a valid anchor.
Result<Identity> AnchorIdentity(const hksv1::HybridKeySetWithDetachedKeys& anchor);
// The identity of any key set (no shape check).
Result<Identity> KeysetIdentity(const hksv1::HybridKeySetWithDetachedKeys& keyset);

// The deterministic protobuf encoding of a message.
Result<std::string> EncodeDeterministic(const google::protobuf::MessageLite& m);
// The same in a buffer that is wiped when freed, for messages that hold
// private keys.
Result<crypto::SecureBytes> EncodeDeterministicSecret(
    const google::protobuf::MessageLite& m);

}  // namespace qo::orgtrust
