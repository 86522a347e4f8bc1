// Verification bundles: the chain of verifications from the org trust key
// down to one device.
#pragma once

#include <string>
#include <vector>

#include "keys/orgtrust/verification.h"
#include "quellora/orgtrust/v1/verification_bundle.pb.h"

namespace qo::orgtrust {

inline constexpr size_t kMaxBundleSteps = 16;

struct Step {
  dgv1::DelegationEdge verification;
  Bytes issuer_identity;  // empty on the step signed by the org trust key
};

struct Standing {
  std::string user_id;
};

// Walks the bundle from the anchor down; the first step's subject must be
// the device.
Result<Standing> Verify(const hksv1::HybridKeySetWithDetachedKeys& anchor,
                        const std::vector<Step>& bundle,
                        ByteView device_identity_sum);

std::vector<Step> StepsFromBundle(const otv1::VerificationBundle& bundle);
otv1::VerificationBundle RecipientBundle(const dgv1::DelegationEdge& verification);

// What a step that passes yields.
Result<Claims> ParseClaims(const dgv1::DelegationEdge::Authenticated& auth);
Status CheckLifetimeShape(const dgv1::LifetimeInfo* li);

// Decodes a bundle received from outside.
Result<otv1::VerificationBundle> ParseBundle(ByteView bytes);

}  // namespace qo::orgtrust
