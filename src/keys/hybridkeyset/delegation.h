// Unsigned delegation edges: the authenticated part of an edge, with a fresh
// nonce, encoded once; the issuer then signs exactly those bytes.
#pragma once

#include "base/result.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "quellora/delegationgraph/v1/delegation_edge.pb.h"

namespace qo::hybridkeyset {

namespace dgv1 = ::quellora::delegationgraph::v1;

inline constexpr size_t kNonceLengthInBytes = 4;

// Puts a fresh 4-byte nonce into `authenticated` (replacing any it had: the
// caller's message is changed), encodes it, and returns the edge with those
// bytes and the issuer's identity sum; the signature stays empty.
Result<dgv1::DelegationEdge> UnsignedDelegation(
    crypto::ByteView issuer_sum,
    dgv1::DelegationEdge::Authenticated& authenticated,
    const crypto::RandomFill& random);
Result<dgv1::DelegationEdge> UnsignedDelegation(
    crypto::ByteView issuer_sum,
    dgv1::DelegationEdge::Authenticated& authenticated);

}  // namespace qo::hybridkeyset
