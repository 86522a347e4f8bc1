// The key set held in an identity vertex, and checks of what it signed.
#pragma once

#include "base/result.h"
#include "keys/hybridkeyset/signature.h"
#include "quellora/delegationgraph/v1/identity_vertex.pb.h"

namespace qo::hybridkeyset {

namespace dgv1 = ::quellora::delegationgraph::v1;

// The key set of the first "qo.hkswdk" attribute.
Result<hksv1::HybridKeySetWithDetachedKeys> GetHybridKeySetFromVertex(
    const dgv1::IdentityVertex& vertex);
// A verifier of that set with the default configurations.
Result<Verifier> GetVertexVerifier(const dgv1::IdentityVertex& vertex);
// Verifies `signature` over `message` under the default diversity policy.
Status VerifyVertexSignatureWithDefaultPolicy(
    const dgv1::IdentityVertex& vertex, const hksv1::Signature& signature,
    ByteView message);

// Decodes vertex bytes received from outside.
Result<dgv1::IdentityVertex> ParseVertex(ByteView bytes);

}  // namespace qo::hybridkeyset
