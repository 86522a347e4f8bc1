// The private org trust key sealed to a requester's reception key set, bound
// to the anchor, the org, the requesting device and the request.
#pragma once

#include <string_view>

#include "keys/ies/ies.h"
#include "keys/orgtrust/reception.h"

namespace qo::orgtrust {

inline constexpr std::string_view kSealedKeyLabel =
    "quellora.orgtrust/sealed-key/v1";

Result<Bytes> SealedKeyAAD(const hksv1::HybridKeySetWithDetachedKeys& anchor,
                           std::string_view org_uri, ByteView subject_sum,
                           std::string_view request_id);

Result<hksv1::IesCiphertext> SealKey(
    ByteView identity, const otv1::EphemeralReceptionKeyset* sealed_key,
    const hksv1::HybridKeySetWithDetachedKeys& anchor,
    const hksv1::HybridKeySetWithDetachedKeys& org_trust_priv,
    std::string_view org_uri, std::string_view request_id,
    crypto::Random& random = crypto::SystemRandom());

Result<hksv1::HybridKeySetWithDetachedKeys> OpenKey(
    const hksv1::HybridKeySetWithDetachedKeys& reception_priv,
    const hksv1::IesCiphertext* sealed,
    const hksv1::HybridKeySetWithDetachedKeys& anchor, std::string_view org_uri,
    ByteView device_identity_sum, std::string_view request_id);

}  // namespace qo::orgtrust
