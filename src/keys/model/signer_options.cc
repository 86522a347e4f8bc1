/*
 * Maps hash identifiers to a printed name, a digest size and a computed digest through three
 * switches, which must cover the same identifiers so that HashSize agrees with the length
 * HashBytes returns.
 */
#include "keys/model/signer_options.h"

#include "crypto/nist.h"
#include "crypto/sha3.h"

namespace qo::keys {

namespace {

// Copies a fixed-size array into a variable-length buffer, so digests of 28 to 64 bytes share one
// return type.
template <size_t N>
crypto::Bytes ToBytes(const std::array<uint8_t, N>& digest) {
  return crypto::Bytes(digest.begin(), digest.end());
}

}  // namespace

std::string_view HashName(HashId hash) {
  switch (hash) {
    case HashId::kNone:
      return "none";
    case HashId::kSha256:
      return "SHA-256";
    case HashId::kSha384:
      return "SHA-384";
    case HashId::kSha512:
      return "SHA-512";
    case HashId::kSha3_224:
      return "SHA3-224";
    case HashId::kSha3_256:
      return "SHA3-256";
    case HashId::kSha3_384:
      return "SHA3-384";
    case HashId::kSha3_512:
      return "SHA3-512";
  }
  // Reached only by a number outside the enumerators, which a cast can produce.
  return "unknown";
}

size_t HashSize(HashId hash) {
  switch (hash) {
    case HashId::kNone:
      return 0;
    case HashId::kSha256:
    case HashId::kSha3_256:
      return 32;
    case HashId::kSha384:
    case HashId::kSha3_384:
      return 48;
    case HashId::kSha512:
    case HashId::kSha3_512:
      return 64;
    case HashId::kSha3_224:
      return 28;
  }
  // An unlisted number gives the same 0 as kNone, so the size alone does not tell the two apart.
  return 0;
}

crypto::Bytes HashBytes(HashId hash, crypto::ByteView data) {
  switch (hash) {
    case HashId::kNone:
      return {};
    case HashId::kSha256:
      return ToBytes(crypto::Sha256Sum(data));
    case HashId::kSha384:
      return ToBytes(crypto::Sha384Sum(data));
    case HashId::kSha512:
      return ToBytes(crypto::Sha512Sum(data));
    case HashId::kSha3_224:
      return ToBytes(crypto::Sha3_224(data));
    case HashId::kSha3_256:
      return ToBytes(crypto::Sha3_256(data));
    case HashId::kSha3_384:
      return ToBytes(crypto::Sha3_384(data));
    case HashId::kSha3_512:
      return ToBytes(crypto::Sha3_512(data));
  }
  return {};
}

}  // namespace qo::keys
