// Signed offers of exchange key sets: the recipient device of a released
// value and the ephemeral reception key set of a verification request.
#pragma once

#include <string>
#include <string_view>

#include "keys/hybridkeyset/signature.h"
#include "keys/ies/ies.h"
#include "keys/orgtrust/verification.h"
#include "quellora/orgtrust/v1/ephemeral_reception_keyset.pb.h"
#include "quellora/orgtrust/v1/recipient_device.pb.h"

namespace qo::orgtrust {

inline constexpr std::string_view kRecipientKeysetLabel =
    "quellora.orgtrust/recipient-keyset/v1";
inline constexpr std::string_view kReceptionKeysetLabel =
    "quellora.orgtrust/ephemeral-reception-keyset/v1";

// Appends the length of `part` (4 bytes, big-endian), then `part`.
void AppendPart(Bytes& out, ByteView part);

Bytes RecipientKeysetMessage(const hksv1::HybridKeySetWithDetachedKeys* keyset);
Result<otv1::RecipientDevice> SignRecipientDevice(
    ByteView identity, const hybridkeyset::Signer& signer,
    const hksv1::HybridKeySetWithDetachedKeys* keyset,
    crypto::Random& random = crypto::SystemRandom());

Bytes EphemeralReceptionKeysetMessage(
    const hksv1::HybridKeySetWithDetachedKeys* keyset, std::string_view org_uri);

struct NewReceptionKeyset {
  otv1::EphemeralReceptionKeyset offer;           // public half, signed
  hksv1::HybridKeySetWithDetachedKeys private_half;
};
Result<NewReceptionKeyset> NewEphemeralReceptionKeyset(
    const hybridkeyset::Signer& signer, std::string_view org_uri,
    crypto::Random& random = crypto::SystemRandom());

// Checks that the requester's identity signed the reception key set for this
// org, that its detached keys match their hashes and that it has an ML-KEM
// slot; gives the requester's identity sum.
Result<Bytes> CheckEphemeralReceptionKeyset(
    ByteView identity, const otv1::EphemeralReceptionKeyset* sealed_key,
    std::string_view org_uri);

}  // namespace qo::orgtrust
