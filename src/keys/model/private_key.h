// Private keys and secrets between their serialized form and in-memory keys.
//
// Byte forms by spec: X25519 and X448 scalars; the big-endian scalar of a
// NIST ECDH key; RFC 8032 seeds for Ed25519 and Ed448; SEC 1 ECPrivateKey
// DER for ECDSA on the NIST curves (PKCS #8 also read); the 32-byte scalar
// for secp256k1; PKCS #8 for RSA; the 32-byte seed of ML-DSA and the
// 64-byte seed of ML-KEM; SK.seed, SK.prf, PK.seed, PK.root for SLH-DSA.
// An AES key with block mode GCM reads as a cipher; a key without a spec
// as an opaque secret.
//
// Writing refuses a key whose curve or parameter set differs from the one
// its spec declares; reading refuses a key marked public.
#pragma once

#include "base/result.h"
#include "keys/model/runtime_key.h"
#include "keys/model/spec_util.h"

namespace qo::keys {

// A SerializedKey holding the key type `spec`, `data` in that type's form
// and is_public false. Failures that concern the key are wrapped in
// "failed to serialize key: %w"; an unsupported key type is not.
Result<keysv1::SerializedKey> PrivateRuntimeToSerializedKey(
    const keysv1::Spec& spec, const RuntimeKey& key);

// The in-memory private key, AES-GCM cipher or SecretValue of a
// SerializedKey. A key marked public fails with "not a private key".
Result<RuntimeKey> PrivateSerializedKeyToRuntime(
    const keysv1::SerializedKey& key);
// The same from a key type and the key's bytes, which are read in place (no
// copy of them is left behind). A spec with nothing chosen gives a
// SecretValue.
Result<RuntimeKey> PrivateKeyFromData(const keysv1::Spec& spec, ByteView data);

}  // namespace qo::keys
