// Hash identifiers and the options a signer or a signature check takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/ossl.h"

namespace qo::keys {

// A small number naming a digest. 0 and the SHA3 values name the digests of
// key hashes and pre-sign digests; SHA-512 is the digest of Ed25519ph.
enum class HashId : uint8_t {
  kNone = 0,
  kSha256 = 5,
  kSha384 = 6,
  kSha512 = 7,
  kSha3_224 = 10,
  kSha3_256 = 11,
  kSha3_384 = 12,
  kSha3_512 = 13,
};

// "none", "SHA-256", ..., "SHA3-512"; "unknown" for any other number.
std::string_view HashName(HashId hash);
// The digest size in bytes; 0 for kNone or an unknown number.
size_t HashSize(HashId hash);
// The digest of `data`; empty for kNone or an unknown number.
crypto::Bytes HashBytes(HashId hash, crypto::ByteView data);

// The variants of Ed25519 and Ed448 (RFC 8032).
enum class EdScheme { kPlain, kPreHash, kContext };

struct EdOptions {
  EdScheme scheme = EdScheme::kPlain;
  crypto::Bytes context;
};

// What a signer applies: the digest of the message it signs (kNone: the
// message itself) and, for Edwards keys only, the variant and context.
struct SignerOptions {
  HashId hash = HashId::kNone;
  std::optional<EdOptions> edwards;
};

}  // namespace qo::keys
