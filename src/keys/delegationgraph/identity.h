// Identity sums of identity vertices and the six words shown for a sum.
//
// An identity sum is the hash identifier 13 followed by SHA3-512 of the
// vertex's bytes as they were made, stored or received (65 bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ossl.h"
#include "keys/model/signer_options.h"
#include "quellora/delegationgraph/v1/value.pb.h"

namespace qo::delegationgraph {

namespace dgv1 = ::quellora::delegationgraph::v1;

inline constexpr size_t kIdentitySumSize = 65;
// Words of a display fingerprint, and the least sum length that has them.
inline constexpr int kFingerprintWordCount = 6;
inline constexpr size_t kFingerprintSumMinLen = 11;

// Attribute names of vertices and edges.
inline constexpr std::string_view kAttrHybridKeySet = "qo.hkswdk";
inline constexpr std::string_view kAttrOrgTrust = "qo.orgtrust";
inline constexpr std::string_view kAttrOrgTrustUid = "qo.orgtrust.uid";

// The shared null value of present attributes without a value; encodes as
// 08 00.
const dgv1::Value& NilDelegationValue();

// The identity sum of vertex bytes; only identifier 13 (SHA3-512) is
// supported ("unsupported hash function %d" otherwise).
Result<crypto::Bytes> IdentityHash(crypto::ByteView vertex, keys::HashId hash);
crypto::Bytes IdentityHashSHA3512(crypto::ByteView vertex);

// The six words of a sum, joined by "-": the 11-bit groups of sum bytes 2 to
// 10. A sum shorter than 11 bytes is refused with
// "identity sum too short for a fingerprint: %d bytes".
Result<std::string> IdentityDisplayOnlyFingerprintFromSum(crypto::ByteView sum);

}  // namespace qo::delegationgraph
