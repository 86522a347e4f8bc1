// Verifications (a device belongs to a user of the org) and self-delegations
// (a device's statement about itself): delegation edges whose authenticated
// bytes are encoded once and signed and checked exactly as they stand.
#pragma once

#include <string>

#include "base/result.h"
#include "base/time.h"
#include "crypto/ossl.h"
#include "crypto/random.h"
#include "keys/hybridkeyset/signature.h"
#include "keys/orgtrust/anchor.h"
#include "quellora/delegationgraph/v1/attribute.pb.h"
#include "quellora/delegationgraph/v1/delegation_edge.pb.h"
#include "quellora/orgtrust/v1/device_identity.pb.h"

namespace qo::orgtrust {

namespace dgv1 = ::quellora::delegationgraph::v1;
namespace otv1 = ::quellora::orgtrust::v1;

// A verification's not-before lies this far before the time it was made.
inline constexpr std::chrono::seconds kNotBeforeSkew{900};

struct Claims {
  Bytes subject_sum;
  std::string user_id;  // may be empty
};

Result<dgv1::DelegationEdge> BuildOrgTrustVerification(
    const hksv1::HybridKeySetWithDetachedKeys& org_trust_pub,
    const hksv1::HybridKeySetWithDetachedKeys& org_trust_priv,
    const Claims& claims, Time now,
    crypto::Random& random = crypto::SystemRandom());
Result<dgv1::DelegationEdge> BuildDeviceVerification(
    const hybridkeyset::Signer& device, ByteView device_identity_sum,
    const Claims& claims, Time now,
    crypto::Random& random = crypto::SystemRandom());
Result<dgv1::DelegationEdge> UnsignedDeviceVerification(
    ByteView device_identity_sum, const Claims& claims, Time now,
    crypto::Random& random = crypto::SystemRandom());
Result<dgv1::DelegationEdge> UnsignedVerification(
    ByteView issuer_sum, const Claims& claims, Time now,
    crypto::Random& random = crypto::SystemRandom());

// A new edge of the unsigned edge's authenticated bytes and issuer with
// `sig`, which must verify under `issuer_keyset`.
Result<dgv1::DelegationEdge> AttachSignature(
    const dgv1::DelegationEdge& unsigned_edge,
    const hksv1::HybridKeySetWithDetachedKeys& issuer_keyset,
    const hksv1::Signature& sig);
Result<dgv1::DelegationEdge> SignAndAttach(
    const hybridkeyset::Signer& signer, const dgv1::DelegationEdge& unsigned_edge,
    crypto::Random& random = crypto::SystemRandom());

Result<dgv1::DelegationEdge> BuildSelfDelegation(
    const hybridkeyset::Signer& device, ByteView device_identity_sum,
    const std::string& user_id, Time now,
    crypto::Random& random = crypto::SystemRandom());
Result<dgv1::DelegationEdge> UnsignedSelfDelegation(
    ByteView device_identity_sum, const std::string& user_id, Time now,
    crypto::Random& random = crypto::SystemRandom());

struct CheckedIdentity {
  std::string user_id;
  Bytes sum;
};
// Checks a self-delegation against the identity vertex bytes it speaks for.
Result<CheckedIdentity> CheckSelfDelegation(ByteView identity,
                                            const dgv1::DelegationEdge* self_delegation);
// The same for a DeviceIdentity (null behaves as an empty identity).
Result<CheckedIdentity> CheckDeviceIdentity(const otv1::DeviceIdentity* device);

// Verifies `sig` over `message` with the key set of the identity vertex
// bytes; gives the identity's sum.
Result<Bytes> CheckIdentitySignature(ByteView identity,
                                     const hksv1::Signature& sig,
                                     ByteView message);

// The steps shared with bundle verification.
Result<dgv1::DelegationEdge::Authenticated> CheckSignedEdge(
    const hybridkeyset::Verifier& verifier, ByteView issuer_sum,
    const dgv1::DelegationEdge* edge);
Status VerifyEdgeSignature(const hybridkeyset::Verifier& verifier,
                           const dgv1::DelegationEdge& edge);
Result<hybridkeyset::Verifier> IdentityVerifier(ByteView vertex);
Result<std::string> ParseSelfDelegationAttributes(
    const google::protobuf::RepeatedPtrField<dgv1::Attribute>& attrs);

}  // namespace qo::orgtrust
