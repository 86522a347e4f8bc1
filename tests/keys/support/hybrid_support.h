// Key sets and signers for the hybrid key set tests.
#pragma once

#include <string>
#include <vector>

#include "keys/hybridkeyset/signature.h"
#include "keys/model/runtime_key.h"
#include "keys/model/spec_util.h"

namespace qo::hybridkeyset::testing {

std::string Hex(crypto::ByteView bytes);
crypto::Bytes Unhex(std::string_view hex);
crypto::ByteView ViewOf(const std::string& s);

keysv1::SerializedKey PublicKey(const keysv1::Spec& spec,
                                const keys::RuntimeKey& private_key);
keysv1::SerializedKey PrivateKey(const keysv1::Spec& spec,
                                 const keys::RuntimeKey& private_key);

// A member key: its spec and the private key.
struct Member {
  keysv1::Spec spec;
  keys::RuntimeKey key;
};
// The public set of the members, in order.
hksv1::HybridKeySetWithDetachedKeys PublicSet(const std::vector<Member>& m);
// The private set of the members, in order.
hksv1::HybridKeySetWithDetachedKeys PrivateSet(const std::vector<Member>& m);

// The device's pair: ECDSA P-256 and ML-DSA-87.
std::vector<Member> DeviceMembers();
// The org trust key's members: ECDSA P-256, Ed25519, ML-DSA-44.
std::vector<Member> OrgTrustMembers();
// A signer of the public set of `members` with the default options of each.
Signer DefaultSigner(const std::vector<Member>& members);

}  // namespace qo::hybridkeyset::testing
