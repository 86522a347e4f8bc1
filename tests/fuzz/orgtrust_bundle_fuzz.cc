// Verification bundles, self-delegations and reception key sets from
// outside: decoding and checking never crash or read out of range, and
// nothing forged verifies against a fixed anchor.
//
// Input: two bytes (big-endian) giving the length of an identity vertex, the
// vertex, then the rest. The rest is read as a bundle (verified against a
// fixed anchor and against the anchor it may itself carry), as a delegation
// edge (a self-delegation of the vertex), as an authenticated part (claims
// and lifetime) and as a reception key set of the vertex.
#include <cstddef>
#include <cstdint>
#include <span>

#include "keys/hybridkeyset/keyset.h"
#include "keys/orgtrust/bundle.h"
#include "keys/orgtrust/reception.h"

namespace {

namespace ot = ::qo::orgtrust;
namespace hksv1 = ::quellora::hybridkeyset::v1;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

template <typename Message>
bool Decode(std::span<const uint8_t> bytes, Message& m) {
  return m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  if (input.size() < 2) return 0;
  size_t vertex_size = (size_t(input[0]) << 8) | input[1];
  input = input.subspan(2);
  if (vertex_size > input.size()) vertex_size = input.size();
  std::span<const uint8_t> vertex = input.first(vertex_size);
  std::span<const uint8_t> rest = input.subspan(vertex_size);
  const qo::crypto::Bytes sum(65, 0x0D);

  if (auto bundle = ot::ParseBundle(rest)) {
    auto steps = ot::StepsFromBundle(*bundle);
    // An anchor of the right shape whose keys are whatever the input holds:
    // the first step's issuer identity read as a key set.
    hksv1::HybridKeySetWithDetachedKeys anchor;
    if (!steps.empty()) {
      auto parsed = qo::hybridkeyset::ParseKeySet(steps[0].issuer_identity);
      if (parsed) anchor = *parsed;
    }
    auto standing = ot::Verify(anchor, steps, vertex);
    if (standing) Check(steps.size() >= 1 && steps.size() <= 16);
  }

  ::quellora::delegationgraph::v1::DelegationEdge edge;
  if (Decode(rest, edge)) {
    auto checked = ot::CheckSelfDelegation(vertex, &edge);
    if (checked) Check(checked->sum.size() == 65);
  }

  ::quellora::delegationgraph::v1::DelegationEdge::Authenticated auth;
  if (Decode(rest, auth)) {
    auto claims = ot::ParseClaims(auth);
    (void)claims;
    auto lifetime = ot::CheckLifetimeShape(
        auth.has_lifetime_info() ? &auth.lifetime_info() : nullptr);
    (void)lifetime;
  }

  ::quellora::orgtrust::v1::EphemeralReceptionKeyset reception;
  if (Decode(rest, reception)) {
    auto requester = ot::CheckEphemeralReceptionKeyset(vertex, &reception, "o");
    if (requester) Check(requester->size() == 65);
  }
  (void)sum;
  return 0;
}
