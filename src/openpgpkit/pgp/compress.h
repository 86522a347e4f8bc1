// Compressed Data packets (RFC 9580 section 5.6): uncompressed, raw
// deflate, zlib and bzip2. Output is bounded: a budget shared by every layer
// of a message stops a small packet from expanding without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "openpgpkit/pgp/cipher.h"

namespace qo::openpgpkit::pgp {

inline constexpr uint8_t kCompressNone = 0;
inline constexpr uint8_t kCompressZIP = 1;
inline constexpr uint8_t kCompressZLIB = 2;
inline constexpr uint8_t kCompressBZip2 = 3;

// Decompressed octets left for a message, across all its layers.
struct ContentBudget {
  size_t limit = 0;
  size_t used = 0;
};

// The content of a Compressed Data packet body (algorithm octet first).
// Past the budget: "more than %d bytes of content" (the limit).
Result<SecureString> Decompress(std::string_view body, ContentBudget& budget);

// The body of a Compressed Data packet of `algorithm` holding `content`.
Result<std::string> Compress(uint8_t algorithm, std::string_view content);

}  // namespace qo::openpgpkit::pgp
