// The distinguished errors of org trust, compared by identity through any
// wrapping, and the helpers that build the wrapped forms.
#pragma once

#include <string>

#include "base/error.h"

namespace qo::orgtrust {

inline constexpr Sentinel kErrNotOrgTrustKey{
    "keyset is not the P-256, Ed25519 and ML-DSA-44 signing trio"};
inline constexpr Sentinel kErrInvalidAnchor{"orgtrust: invalid anchor"};
inline constexpr Sentinel kErrOrgTrustKeyMismatch{
    "orgtrust: private org trust key does not match the public one"};

inline constexpr Sentinel kErrInvalidVerification{
    "orgtrust: invalid verification input"};
inline constexpr Sentinel kErrInvalidSelfDelegation{
    "orgtrust: invalid self-delegation"};
inline constexpr Sentinel kErrBadSignature{
    "orgtrust: verification signature does not verify"};
inline constexpr Sentinel kErrMalformedStep{
    "orgtrust: malformed verification step"};
inline constexpr Sentinel kErrWrongIssuer{
    "orgtrust: wrong verification issuer"};
inline constexpr Sentinel kErrInvalidAttributes{
    "orgtrust: invalid verification attributes"};

inline constexpr Sentinel kErrEmptyBundle{
    "orgtrust: empty verification bundle"};
inline constexpr Sentinel kErrBundleTooLong{
    "orgtrust: verification bundle too long"};
inline constexpr Sentinel kErrWrongSubject{
    "orgtrust: verification subject is not the device"};
inline constexpr Sentinel kErrInvalidLifetime{
    "orgtrust: invalid verification lifetime"};

inline constexpr Sentinel kErrNoRecipientKeyset{
    "orgtrust: recipient device has no recipient keyset"};
inline constexpr Sentinel kErrNoOrgURI{"orgtrust: no org uri"};
inline constexpr Sentinel kErrNoEphemeralReceptionKeyset{
    "orgtrust: no ephemeral reception keyset"};
inline constexpr Sentinel kErrEphemeralReceptionKeysetNotSigned{
    "orgtrust: device identity does not sign its ephemeral reception keyset"};
// A reception key set without a post-quantum key: the org trust key (with
// its ML-DSA private key) is never sealed under classical exchanges alone.
inline constexpr Sentinel kErrReceptionKeysetNotPostQuantum{
    "orgtrust: ephemeral reception keyset has no ML-KEM key"};

inline constexpr Sentinel kErrSealedKeyDoesNotOpen{
    "orgtrust: sealed key does not open"};

// "<sentinel>: <cause>", testable as both.
Error Wrap2(const Sentinel& sentinel, Error cause);
// "<sentinel><suffix>" (suffix such as ": 2 keys"), testable as the sentinel.
Error WithSuffix(const Sentinel& sentinel, const std::string& suffix);

}  // namespace qo::orgtrust
