// Hybrid key sets: building a set from serialized keys, the key hash that
// binds each member key to the set's header, the key set sum that names a
// set, and the check that attached key material matches its header.
//
// A set's header travels as its encoded bytes; everything here that names or
// compares a set works on those exact bytes and never on a new encoding.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "crypto/ossl.h"
#include "keys/model/signer_options.h"
#include "keys/model/spec_util.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set.pb.h"
#include "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.pb.h"
#include "quellora/hybridkeyset/v1/signature.pb.h"

namespace qo::hybridkeyset {

namespace hksv1 = ::quellora::hybridkeyset::v1;
namespace keysv1 = ::quellora::keys::v1;
using crypto::Bytes;
using crypto::ByteView;

// Attached key material that differs from what the header declares.
inline constexpr Sentinel kErrAttachedKeyMismatch{
    "hybridkeyset: attached key does not match its header"};

// The digest that binds a key of this spec to a header (kNone when a key of
// this spec cannot be a member of a set). `spec` may be null.
keys::HashId RequiredKeyHashAlgoFromSpec(const keysv1::Spec* spec);
inline keys::HashId RequiredKeyHashAlgoFromSpec(const keysv1::Spec& spec) {
  return RequiredKeyHashAlgoFromSpec(&spec);
}

// The key hash of serialized key bytes under their spec. A spec without a
// key hash fails with "no hash function for public key spec: %q".
Result<Bytes> ComputeKeyHash(const keysv1::Spec& spec, ByteView key);

// SHA3-512 of a set's encoded header (64 bytes).
Bytes KeySetSum(ByteView header_bytes);

struct NewKeySet {
  Bytes sum;                                   // KeySetSum of the header
  hksv1::HybridKeySetWithDetachedKeys keyset;  // header bytes and the keys
  hksv1::HybridKeySet header;                  // the header, decoded
};

// A set of `keys` in the given order: entry i hashes the data of key i under
// its spec, detached key i holds that data with index i. Public keys give a
// public set, private keys a private one; `is_public` is not looked at.
Result<NewKeySet> New(std::span<const keysv1::SerializedKey> keys);

// Checks that every header entry has its key attached at its own position
// and that the key's hash matches the entry. Mismatches wrap
// kErrAttachedKeyMismatch.
Status CheckAttachedKeys(const hksv1::HybridKeySetWithDetachedKeys& keyset);

// Decoders of sets and signatures received from outside (any bytes; no
// trailing garbage tolerated beyond what protobuf itself accepts).
Result<hksv1::HybridKeySetWithDetachedKeys> ParseKeySet(ByteView bytes);
Result<hksv1::HybridKeySet> ParseHeader(ByteView bytes);
Result<hksv1::Signature> ParseSignature(ByteView bytes);

// Zeroes the private keys that a set carries (its detached keys): protobuf
// strings are freed without wiping, so a holder of a private set calls this
// before dropping it.
void WipeDetachedKeys(hksv1::HybridKeySetWithDetachedKeys* keyset);

// The bytes of a protobuf `bytes` field as a view.
inline ByteView View(const std::string& s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsString(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qo::hybridkeyset
