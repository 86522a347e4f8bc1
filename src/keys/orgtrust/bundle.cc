/*
 * Decides whether a device stands under an org trust key by following a chain of signed
 * verifications, and converts such chains to and from their protobuf form. Verify starts at the
 * last step, which the anchor must have signed, and works toward the first; the subject of a step
 * that passes is the only issuer accepted for the next one. CheckStep does the work common to both
 * kinds of step: signature, then attributes, then lifetime. The conversion functions look at wire
 * form at most, so their output proves nothing until Verify has passed it.
 */
#include "keys/orgtrust/bundle.h"

#include <exception>

#include "keys/delegationgraph/identity.h"
#include "keys/hybridkeyset/keyset.h"

namespace qo::orgtrust {

namespace {

using hybridkeyset::AsString;
using hybridkeyset::View;

constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

// The four-iterator form of std::equal also compares lengths, so a sum that is only a prefix of
// the other does not match.
bool SameBytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The validity rules of the published timestamp type.
Status CheckTimestamp(const google::protobuf::Timestamp& ts) {
  const std::string shown =
      fmt::format("seconds:{} nanos:{}", ts.seconds(), ts.nanos());
  if (ts.seconds() < kMinTimestampSeconds) {
    return Failf("timestamp ({}) before 0001-01-01", shown);
  }
  if (ts.seconds() > kMaxTimestampSeconds) {
    return Failf("timestamp ({}) after 9999-12-31", shown);
  }
  // Nanos count forward from the second even before 1970: half a second before the epoch is
  // seconds -1, nanos 500000000, so a negative value is refused.
  if (ts.nanos() < 0 || ts.nanos() > 999999999) {
    return Failf("timestamp ({}) has out-of-range nanos", shown);
  }
  return Ok();
}

Result<Claims> CheckStep(const Step& step, ByteView issuer_sum,
                         const hybridkeyset::Verifier& verifier) {
  // The signature is checked before the attributes and the lifetime are read, so both come from
  // bytes the issuer signed.
  QO_ASSIGN_OR_RETURN(dgv1::DelegationEdge::Authenticated auth,
                      CheckSignedEdge(verifier, issuer_sum, &step.verification));
  QO_ASSIGN_OR_RETURN(Claims claims, ParseClaims(auth));
  QO_TRY(CheckLifetimeShape(auth.has_lifetime_info() ? &auth.lifetime_info()
                                                     : nullptr));
  return claims;
}

Result<Claims> CheckTopStep(const Step& step, ByteView anchor_sum,
                            const hybridkeyset::Verifier& anchor_verifier) {
  // The anchor's key comes from the caller, so an identity on this step is refused rather than
  // ignored.
  if (!step.issuer_identity.empty()) {
    return Fail(WithSuffix(kErrMalformedStep,
                           ": issuer identity on the org trust step"));
  }
  return CheckStep(step, anchor_sum, anchor_verifier);
}

Result<Claims> CheckDeviceSignedStep(const Step& step, const Claims& signer_step) {
  // The identity travels beside the signed edge, so its hash must match the subject signed one
  // step above before its keys are used.
  Bytes issuer_sum = delegationgraph::IdentityHashSHA3512(step.issuer_identity);
  if (!SameBytes(issuer_sum, signer_step.subject_sum)) {
    return Fail(WithSuffix(
        kErrWrongIssuer,
        ": issuer identity is not the subject of the verification above"));
  }
  QO_ASSIGN_OR_RETURN(hybridkeyset::Verifier verifier,
                      IdentityVerifier(step.issuer_identity));
  return CheckStep(step, signer_step.subject_sum, verifier);
}

}  // namespace

// Splits off the org trust marker and hands the rest to ParseSelfDelegationAttributes, which takes
// at most one user id. A null marker plus a user id passes; a user id alone fails with count 0,
// and two markers fail with count 2.
Result<Claims> ParseClaims(const dgv1::DelegationEdge::Authenticated& auth) {
  int count = 0;
  google::protobuf::RepeatedPtrField<dgv1::Attribute> kept;
  for (const dgv1::Attribute& attr : auth.attributes()) {
    if (attr.name() == delegationgraph::kAttrOrgTrust) {
      if (attr.value().kind_case() != dgv1::Value::kNullv) {
        return Fail(WithSuffix(
            kErrInvalidAttributes,
            fmt::format(": {} is not null", delegationgraph::kAttrOrgTrust)));
      }
      ++count;
      continue;
    }
    *kept.Add() = attr;
  }
  if (count != 1) {
    return Fail(WithSuffix(
        kErrInvalidAttributes,
        fmt::format(": want {} exactly once", delegationgraph::kAttrOrgTrust)));
  }
  QO_ASSIGN_OR_RETURN(std::string user_id, ParseSelfDelegationAttributes(kept));
  const std::string& subject = auth.subject_node_sum();
  return Claims{Bytes(subject.begin(), subject.end()), std::move(user_id)};
}

// Checks form only, without a clock: a not-before in range is required, and a not-after is refused
// whatever its value.
Status CheckLifetimeShape(const dgv1::LifetimeInfo* li) {
  if (li == nullptr) return Fail(WithSuffix(kErrInvalidLifetime, ": no lifetime"));
  Status valid = li->has_not_before()
                     ? CheckTimestamp(li->not_before())
                     : Status(Fail(Error::New("invalid nil Timestamp")));
  if (!valid) {
    return Fail(Error::WithCause(
        std::string(kErrInvalidLifetime.text()) + ": not before: " +
            valid.error().Text(),
        Error::Join({Error::From(kErrInvalidLifetime), valid.error()})));
  }
  if (li->has_not_after()) {
    return Fail(
        WithSuffix(kErrInvalidLifetime, ": a verification has no not-after"));
  }
  return Ok();
}

Result<Standing> Verify(const hksv1::HybridKeySetWithDetachedKeys& anchor,
                        const std::vector<Step>& bundle,
                        ByteView device_identity_sum) {
  if (bundle.empty()) return Fail(Error::From(kErrEmptyBundle));
  if (bundle.size() > kMaxBundleSteps) return Fail(Error::From(kErrBundleTooLong));
  if (device_identity_sum.empty()) {
    return Fail(WithSuffix(kErrWrongSubject, ": empty device identity sum"));
  }
  QO_ASSIGN_OR_RETURN(Identity anchor_id, AnchorIdentity(anchor));
  Result<hybridkeyset::Verifier> verifier = hybridkeyset::PrepareVerifier(anchor);
  if (!verifier) return Fail(Wrap2(kErrInvalidAnchor, verifier.error()));

  std::vector<Bytes> seen = {anchor_id.sum};
  const size_t n = bundle.size();
  Claims above;
  // With three steps, bundle[2] is checked against the anchor, bundle[1] against the subject of
  // bundle[2], and bundle[0] against the subject of bundle[1]. k stays one above the index, which
  // keeps the unsigned countdown from wrapping below zero and gives the number shown in errors.
  for (size_t k = n; k >= 1; --k) {
    const Step& step = bundle[k - 1];
    Result<Claims> claims = k == n ? CheckTopStep(step, anchor_id.sum, *verifier)
                                   : CheckDeviceSignedStep(step, above);
    if (!claims) {
      return Fail(Wrapf(claims.error(), "verification {} of {}", k, n));
    }
    // The list starts with the anchor's sum, so a step can neither lead back to the anchor nor
    // name a subject twice.
    for (const Bytes& sum : seen) {
      if (SameBytes(sum, claims->subject_sum)) {
        return Fail(Error::WithCause(
            fmt::format("verification {} of {}: {}: subject is the anchor or "
                        "repeats",
                        k, n, kErrMalformedStep.text()),
            Error::From(kErrMalformedStep)));
      }
    }
    seen.push_back(claims->subject_sum);
    above = std::move(*claims);
  }
  if (!SameBytes(above.subject_sum, device_identity_sum)) {
    return Fail(Error::From(kErrWrongSubject));
  }
  // The user id comes from the first step alone; ids on the steps above it are checked for form
  // and then dropped.
  return Standing{above.user_id};
}

// Copies without checking. A step with no verification becomes an empty edge, which
// CheckSignedEdge refuses because its issuer sum is empty.
std::vector<Step> StepsFromBundle(const otv1::VerificationBundle& bundle) {
  std::vector<Step> steps;
  steps.reserve(bundle.steps_size());
  for (const otv1::VerificationStep& step : bundle.steps()) {
    const std::string& issuer = step.issuer_identity();
    steps.push_back(Step{step.verification(), Bytes(issuer.begin(), issuer.end())});
  }
  return steps;
}

// The single step carries no issuer identity, so Verify accepts it only as a verification signed
// by the anchor itself.
otv1::VerificationBundle RecipientBundle(const dgv1::DelegationEdge& verification) {
  otv1::VerificationBundle bundle;
  *bundle.add_steps()->mutable_verification() = verification;
  return bundle;
}

Result<otv1::VerificationBundle> ParseBundle(ByteView bytes) {
  otv1::VerificationBundle bundle;
  bool parsed = false;
  try {
    // ParseFromArray takes an int length, so larger input is refused before the cast. Empty input
    // parses to a bundle without steps, which Verify refuses.
    parsed = bytes.size() <= static_cast<size_t>(INT32_MAX) &&
             bundle.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) {
    return Fail(Error::New("proto: cannot parse invalid wire-format data"));
  }
  return bundle;
}

}  // namespace qo::orgtrust
