// Public keys between their serialized form (a SerializedKey marked public)
// and in-memory keys.
//
// Byte forms by spec: X25519 and X448 values; the uncompressed SEC 1 point
// for NIST ECDH; RFC 8032 keys for Ed25519 and Ed448; DER
// SubjectPublicKeyInfo for ECDSA on the NIST curves and for RSA; the
// compressed SEC 1 point for secp256k1 (also read uncompressed or hybrid);
// FIPS 204 and FIPS 203 encodings for ML-DSA and ML-KEM; PK.seed then
// PK.root for SLH-DSA.
//
// Writing refuses a key whose curve or parameter set differs from the one
// its spec declares, so that what is written always reads back as the same
// key.
#pragma once

#include "base/result.h"
#include "keys/model/runtime_key.h"
#include "keys/model/spec_util.h"

namespace qo::keys {

// A SerializedKey holding the key type `spec`, `data` in that type's form
// and is_public set. Failures that concern the key are wrapped in
// "failed to serialize key: %w"; an unsupported key type is not.
Result<keysv1::SerializedKey> PublicRuntimeToSerializedKey(
    const keysv1::Spec& spec, const RuntimeKey& key);

// The in-memory public key of a SerializedKey marked public ("not a public
// key" otherwise).
Result<RuntimeKey> PublicSerializedKeyToRuntime(
    const keysv1::SerializedKey& key);

}  // namespace qo::keys
