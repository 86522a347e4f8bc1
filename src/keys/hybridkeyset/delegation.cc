#include "keys/hybridkeyset/delegation.h"

#include <array>
#include <string>

#include "keys/hybridkeyset/keyset.h"

namespace qo::hybridkeyset {

Result<dgv1::DelegationEdge> UnsignedDelegation(
    crypto::ByteView issuer_sum,
    dgv1::DelegationEdge::Authenticated& authenticated,
    const crypto::RandomFill& random) {
  std::array<uint8_t, kNonceLengthInBytes> nonce{};
  if (!random)
    return Fail(Error::New(
        "failed to generate delegation edge nonce: no random source"));
  Status filled = random(nonce);
  if (!filled) {
    return Fail(
        Wrap(filled.error(), "failed to generate delegation edge nonce"));
  }
  authenticated.set_nonce(std::string(AsString(nonce)));
  std::string bytes;
  bool encoded = false;
  try {
    encoded = authenticated.SerializeToString(&bytes);
  } catch (const std::exception&) {
    encoded = false;
  }
  if (!encoded) {
    return Fail(Error::WithCause(
        "failed to marshal delegation edge auth buffer: proto: encoding failed",
        Error::New("proto: encoding failed")));
  }
  dgv1::DelegationEdge edge;
  edge.set_authenticated(std::move(bytes));
  edge.set_issuer_node_sum(std::string(AsString(issuer_sum)));
  return edge;
}

Result<dgv1::DelegationEdge> UnsignedDelegation(
    crypto::ByteView issuer_sum,
    dgv1::DelegationEdge::Authenticated& authenticated) {
  return UnsignedDelegation(issuer_sum, authenticated,
                            crypto::FillFrom(crypto::SystemRandom()));
}

}  // namespace qo::hybridkeyset
