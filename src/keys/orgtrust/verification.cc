/*
 * Creates and checks the signed edges with which an org trust key or a device vouches for a
 * subject, and with which a device vouches for itself. Building runs in three stages: an unsigned
 * edge is assembled, its authenticated bytes are signed, and AttachSignature verifies the result
 * before handing it out. Checking goes through CheckSignedEdge, which ties an edge to one expected
 * issuer and returns its contents only once the signature holds. The attribute rules used by the
 * builders and the parsers must stay in step, or edges built here would be refused later.
 */
#include "keys/orgtrust/verification.h"

#include <chrono>

#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/delegation.h"
#include "keys/hybridkeyset/keyset.h"
#include "keys/hybridkeyset/vertex.h"

namespace qo::orgtrust {

namespace {

using hybridkeyset::AsString;
using hybridkeyset::View;

// Sets the start of the lifetime to now less kNotBeforeSkew and leaves not-after unset, as
// CheckLifetimeShape demands.
void SetNotBefore(dgv1::DelegationEdge::Authenticated& auth, Time now) {
  const Time not_before = now - kNotBeforeSkew;
  // Rounding down keeps nanos from going negative before 1970. A time 0.25 s before the epoch
  // becomes seconds -1, nanos 750000000; truncation would give 0 and -250000000, which the
  // timestamp check refuses.
  auto secs = std::chrono::floor<std::chrono::seconds>(not_before);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
      not_before - secs);
  auto* ts = auth.mutable_lifetime_info()->mutable_not_before();
  ts->set_seconds(secs.time_since_epoch().count());
  ts->set_nanos(static_cast<int32_t>(nanos.count()));
}

void AddUidAttribute(dgv1::DelegationEdge::Authenticated& auth,
                     const std::string& user_id) {
  // No user id is expressed by leaving the attribute out, because ParseSelfDelegationAttributes
  // refuses one with an empty string.
  if (user_id.empty()) return;
  auto* attr = auth.add_attributes();
  attr->set_name(std::string(delegationgraph::kAttrOrgTrustUid));
  attr->mutable_value()->set_stringv(user_id);
}

}  // namespace

Result<dgv1::DelegationEdge> UnsignedVerification(ByteView issuer_sum,
                                                  const Claims& claims, Time now,
                                                  crypto::Random& random) {
  if (claims.subject_sum.empty()) {
    return Fail(WithSuffix(kErrInvalidVerification, ": empty subject sum"));
  }
  // Verify refuses a chain in which a subject repeats or is the anchor, so an edge from an issuer
  // to itself could never pass there.
  if (std::equal(claims.subject_sum.begin(), claims.subject_sum.end(),
                 issuer_sum.begin(), issuer_sum.end())) {
    return Fail(WithSuffix(kErrInvalidVerification, ": subject is the issuer"));
  }
  dgv1::DelegationEdge::Authenticated auth;
  // ParseClaims wants this marker exactly once and with a null value; it is what separates a
  // verification from a self-delegation.
  auto* marker = auth.add_attributes();
  marker->set_name(std::string(delegationgraph::kAttrOrgTrust));
  *marker->mutable_value() = delegationgraph::NilDelegationValue();
  AddUidAttribute(auth, claims.user_id);
  auth.set_subject_node_sum(std::string(AsString(claims.subject_sum)));
  SetNotBefore(auth, now);
  Result<dgv1::DelegationEdge> edge = hybridkeyset::UnsignedDelegation(
      issuer_sum, auth, crypto::FillFrom(random));
  if (!edge) return Fail(Wrap(edge.error(), "building verification"));
  return edge;
}

Result<dgv1::DelegationEdge> UnsignedDeviceVerification(
    ByteView device_identity_sum, const Claims& claims, Time now,
    crypto::Random& random) {
  // An empty issuer must be caught here, since UnsignedVerification only compares it with the
  // subject, and a subject that is not empty would differ from it.
  if (device_identity_sum.empty()) {
    return Fail(WithSuffix(kErrInvalidVerification, ": empty issuer sum"));
  }
  return UnsignedVerification(device_identity_sum, claims, now, random);
}

// Issuer and subject are the same sum here, which UnsignedVerification would refuse, so the edge
// is assembled separately. It has no org trust marker, so ParseClaims rejects it and it cannot
// serve as a step in a bundle.
Result<dgv1::DelegationEdge> UnsignedSelfDelegation(
    ByteView device_identity_sum, const std::string& user_id, Time now,
    crypto::Random& random) {
  if (device_identity_sum.empty()) {
    return Fail(WithSuffix(kErrInvalidSelfDelegation, ": empty identity sum"));
  }
  dgv1::DelegationEdge::Authenticated auth;
  AddUidAttribute(auth, user_id);
  auth.set_subject_node_sum(std::string(AsString(device_identity_sum)));
  SetNotBefore(auth, now);
  Result<dgv1::DelegationEdge> edge = hybridkeyset::UnsignedDelegation(
      device_identity_sum, auth, crypto::FillFrom(random));
  if (!edge) return Fail(Wrap(edge.error(), "building self-delegation"));
  return edge;
}

// Verifies over the authenticated bytes exactly as stored, with no decoding and encoding in
// between. A signature that does not parse and one that does not verify both give
// kErrBadSignature, which BuildOrgTrustVerification relies on.
Status VerifyEdgeSignature(const hybridkeyset::Verifier& verifier,
                           const dgv1::DelegationEdge& edge) {
  Result<hksv1::Signature> sig =
      hybridkeyset::ParseSignature(View(edge.signature()));
  if (!sig) return Fail(Wrap2(kErrBadSignature, sig.error()));
  Result<uint32_t> verified = verifier.VerifyWithPolicy(
      *sig, View(edge.authenticated()), hybridkeyset::kDefaultDiversityPolicy);
  if (!verified) return Fail(Wrap2(kErrBadSignature, verified.error()));
  return Ok();
}

// Takes the signature as a separate value and verifies it against the issuer's public keys, so a
// signature from the wrong key is caught here and not by a later reader of the edge.
Result<dgv1::DelegationEdge> AttachSignature(
    const dgv1::DelegationEdge& unsigned_edge,
    const hksv1::HybridKeySetWithDetachedKeys& issuer_keyset,
    const hksv1::Signature& sig) {
  if (!unsigned_edge.signature().empty()) {
    return Fail(WithSuffix(kErrInvalidVerification, ": already signed"));
  }
  Result<hybridkeyset::Verifier> verifier =
      hybridkeyset::PrepareVerifier(issuer_keyset);
  if (!verifier) {
    return Fail(Error::WithCause(
        std::string(kErrInvalidVerification.text()) +
            ": issuer keyset: " + verifier.error().Text(),
        Error::Join({Error::From(kErrInvalidVerification), verifier.error()})));
  }
  Result<std::string> encoded = EncodeDeterministic(sig);
  if (!encoded) return Fail(Wrap(encoded.error(), "marshaling signature"));
  // Only the authenticated bytes, the issuer sum and the signature go into the new edge.
  // Unauthenticated attributes are left behind, and CheckSignedEdge would refuse an edge that had
  // them.
  dgv1::DelegationEdge edge;
  edge.set_authenticated(unsigned_edge.authenticated());
  edge.set_issuer_node_sum(unsigned_edge.issuer_node_sum());
  edge.set_signature(std::move(*encoded));
  QO_TRY(VerifyEdgeSignature(*verifier, edge));
  return edge;
}

Result<dgv1::DelegationEdge> SignAndAttach(
    const hybridkeyset::Signer& signer, const dgv1::DelegationEdge& unsigned_edge,
    crypto::Random& random) {
  Result<hksv1::Signature> sig =
      signer.SignToProto(random, View(unsigned_edge.authenticated()));
  if (!sig) return Fail(Wrap(sig.error(), "signing"));
  // The signer's own public key set serves as the issuer, so a signer whose private keys do not
  // fit its public set fails here.
  return AttachSignature(unsigned_edge, signer.hybrid_key_set, *sig);
}

// The sum must be the hash of the device's encoded identity, since CheckSelfDelegation recomputes
// it and expects it as both issuer and subject.
Result<dgv1::DelegationEdge> BuildSelfDelegation(
    const hybridkeyset::Signer& device, ByteView device_identity_sum,
    const std::string& user_id, Time now, crypto::Random& random) {
  QO_ASSIGN_OR_RETURN(
      dgv1::DelegationEdge edge,
      UnsignedSelfDelegation(device_identity_sum, user_id, now, random));
  return SignAndAttach(device, edge, random);
}

// The resulting edge needs the device's encoded identity beside it as a step's issuer identity,
// because CheckDeviceSignedStep takes the verifying keys from there.
Result<dgv1::DelegationEdge> BuildDeviceVerification(
    const hybridkeyset::Signer& device, ByteView device_identity_sum,
    const Claims& claims, Time now, crypto::Random& random) {
  QO_ASSIGN_OR_RETURN(
      dgv1::DelegationEdge edge,
      UnsignedDeviceVerification(device_identity_sum, claims, now, random));
  return SignAndAttach(device, edge, random);
}

Result<dgv1::DelegationEdge> BuildOrgTrustVerification(
    const hksv1::HybridKeySetWithDetachedKeys& org_trust_pub,
    const hksv1::HybridKeySetWithDetachedKeys& org_trust_priv,
    const Claims& claims, Time now, crypto::Random& random) {
  QO_ASSIGN_OR_RETURN(Identity anchor, AnchorIdentity(org_trust_pub));
  // This verifier is prepared only to report an unusable public key as an invalid anchor.
  // AttachSignature prepares its own and would report the same failure as invalid verification
  // input.
  Result<hybridkeyset::Verifier> verifier =
      hybridkeyset::PrepareVerifier(org_trust_pub);
  if (!verifier) return Fail(Wrap2(kErrInvalidAnchor, verifier.error()));
  QO_ASSIGN_OR_RETURN(dgv1::DelegationEdge edge,
                      UnsignedVerification(anchor.sum, claims, now, random));
  // Comparing headers catches a private key from another key set before any signer is loaded.
  // Equal headers do not prove that the detached private keys fit; that shows only when the
  // signature is verified.
  if (org_trust_pub.hybrid_key_set() != org_trust_priv.hybrid_key_set()) {
    return Fail(Error::From(kErrOrgTrustKeyMismatch));
  }
  Result<std::vector<hybridkeyset::SignerConfig>> signers =
      hybridkeyset::SignersFromPrivateHybridKeyset(org_trust_priv);
  if (!signers) return Fail(Wrap(signers.error(), "loading org trust key"));
  hybridkeyset::Signer signer{org_trust_pub, std::move(*signers)};
  Result<hksv1::Signature> sig =
      signer.SignToProto(random, View(edge.authenticated()));
  if (!sig) return Fail(Wrap(sig.error(), "signing verification"));
  Result<dgv1::DelegationEdge> signed_edge =
      AttachSignature(edge, org_trust_pub, *sig);
  // The headers already matched, so a signature that fails under the public set means that the
  // private keys differ. The wrapped error can still be tested as kErrBadSignature too.
  if (!signed_edge && Is(signed_edge.error(), kErrBadSignature)) {
    return Fail(Wrap2(kErrOrgTrustKeyMismatch, signed_edge.error()));
  }
  return signed_edge;
}

// Decodes an identity vertex and prepares a verifier from the keys in it. This says nothing about
// who the identity is: callers compare its hash with a sum they expect, or require it as its own
// subject.
Result<hybridkeyset::Verifier> IdentityVerifier(ByteView vertex_buf) {
  auto malformed = [](const Error& cause) {
    return Error::WithCause(
        std::string(kErrMalformedStep.text()) + ": issuer identity: " +
            cause.Text(),
        Error::Join({Error::From(kErrMalformedStep), cause}));
  };
  Result<dgv1::IdentityVertex> vertex = hybridkeyset::ParseVertex(vertex_buf);
  if (!vertex) return Fail(malformed(vertex.error()));
  Result<hybridkeyset::Verifier> verifier =
      hybridkeyset::GetVertexVerifier(*vertex);
  if (!verifier) return Fail(malformed(verifier.error()));
  return verifier;
}

Result<dgv1::DelegationEdge::Authenticated> CheckSignedEdge(
    const hybridkeyset::Verifier& verifier, ByteView issuer_sum,
    const dgv1::DelegationEdge* edge) {
  if (edge == nullptr) {
    return Fail(WithSuffix(kErrMalformedStep, ": no verification"));
  }
  // The lengths are compared first because this form of std::equal reads as many bytes from the
  // edge as issuer_sum has. The predicate converts char to uint8_t, as a signed char of 0x80 or
  // more would otherwise compare unequal.
  if (View(edge->issuer_node_sum()).size() != issuer_sum.size() ||
      !std::equal(issuer_sum.begin(), issuer_sum.end(),
                  edge->issuer_node_sum().begin(),
                  [](uint8_t a, char b) { return a == uint8_t(b); })) {
    return Fail(Error::From(kErrWrongIssuer));
  }
  // These attributes lie outside the signed bytes and could be added by anyone passing the edge
  // on, so an edge with even one is refused.
  if (edge->unauthenticated_attributes_size() > 0) {
    return Fail(WithSuffix(kErrMalformedStep, ": unauthenticated attributes"));
  }
  // Nothing in the authenticated bytes is decoded until the signature over them has been verified.
  QO_TRY(VerifyEdgeSignature(verifier, *edge));
  dgv1::DelegationEdge::Authenticated auth;
  bool parsed = false;
  try {
    parsed = auth.ParseFromString(edge->authenticated());
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    return Fail(Wrap2(kErrMalformedStep,
                      Error::New("proto: cannot parse invalid wire-format data")));
  }
  if (auth.subject_node_sum().empty()) {
    return Fail(WithSuffix(kErrMalformedStep, ": no subject"));
  }
  return auth;
}

// Accepts no attribute at all, which gives an empty user id, or exactly one user id that is a
// string and not empty. Two user ids, or a user id next to another name, end in the last error.
// ParseClaims calls this once it has taken out the marker.
Result<std::string> ParseSelfDelegationAttributes(
    const google::protobuf::RepeatedPtrField<dgv1::Attribute>& attrs) {
  if (attrs.empty()) return std::string();
  if (attrs.size() == 1 && attrs[0].name() == delegationgraph::kAttrOrgTrustUid) {
    const dgv1::Value& value = attrs[0].value();
    if (value.kind_case() != dgv1::Value::kStringv || value.stringv().empty()) {
      return Fail(
          WithSuffix(kErrInvalidAttributes, ": empty or non-string user id"));
    }
    return value.stringv();
  }
  return Fail(WithSuffix(kErrInvalidAttributes, ": unexpected attribute"));
}

Result<CheckedIdentity> CheckSelfDelegation(
    ByteView identity, const dgv1::DelegationEdge* self_delegation) {
  if (identity.empty()) {
    return Fail(WithSuffix(kErrInvalidSelfDelegation, ": no identity"));
  }
  // The hash of the identity is the expected issuer and also the expected subject, so the edge
  // must be signed by the identity's own keys and must speak about that identity.
  Bytes sum = delegationgraph::IdentityHashSHA3512(identity);
  Result<hybridkeyset::Verifier> verifier = IdentityVerifier(identity);
  if (!verifier) return Fail(Wrap2(kErrInvalidSelfDelegation, verifier.error()));
  Result<dgv1::DelegationEdge::Authenticated> auth =
      CheckSignedEdge(*verifier, sum, self_delegation);
  if (!auth) return Fail(Wrap2(kErrInvalidSelfDelegation, auth.error()));
  if (View(auth->subject_node_sum()).size() != sum.size() ||
      !std::equal(sum.begin(), sum.end(), auth->subject_node_sum().begin(),
                  [](uint8_t a, char b) { return a == uint8_t(b); })) {
    return Fail(
        WithSuffix(kErrInvalidSelfDelegation, ": subject is not the identity"));
  }
  Result<std::string> user_id = ParseSelfDelegationAttributes(auth->attributes());
  if (!user_id) return Fail(Wrap2(kErrInvalidSelfDelegation, user_id.error()));
  return CheckedIdentity{std::move(*user_id), std::move(sum)};
}

// Turns missing parts into the errors of CheckSelfDelegation: a null device is reported as having
// no identity, and an absent self-delegation is passed as null, not as an empty default edge, and
// so reported as no verification.
Result<CheckedIdentity> CheckDeviceIdentity(const otv1::DeviceIdentity* device) {
  if (device == nullptr) return CheckSelfDelegation({}, nullptr);
  return CheckSelfDelegation(
      View(device->identity()),
      device->has_self_delegation() ? &device->self_delegation() : nullptr);
}

// Checks a signature over any message, not only over an edge, and returns the identity's sum only
// when it verifies. The errors carry no org trust sentinel from here;
// CheckEphemeralReceptionKeyset adds its own.
Result<Bytes> CheckIdentitySignature(ByteView identity,
                                     const hksv1::Signature& sig,
                                     ByteView message) {
  if (identity.empty()) return Fail(Error::New("no identity"));
  Result<dgv1::IdentityVertex> vertex = hybridkeyset::ParseVertex(identity);
  if (!vertex) return Fail(Wrap(vertex.error(), "decoding identity"));
  Status verified =
      hybridkeyset::VerifyVertexSignatureWithDefaultPolicy(*vertex, sig, message);
  if (!verified) return Fail(Wrap(verified.error(), "signature"));
  return delegationgraph::IdentityHashSHA3512(identity);
}

}  // namespace qo::orgtrust
