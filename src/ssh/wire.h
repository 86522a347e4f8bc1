// The SSH wire encoding (RFC 4251 section 5): big-endian integers, length
// prefixed strings and multiple-precision integers. Reading goes through
// ByteReader, so a declared length is never trusted before its bytes are
// there; writing goes through Writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/byte_reader.h"

namespace qo::ssh {

// The longest agent message read or written; longer ones are refused unread.
inline constexpr size_t kMaxMessage = 256 * 1024;

class Writer {
 public:
  Writer& U8(uint8_t v);
  Writer& Bool(bool v) { return U8(v ? 1 : 0); }
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  // uint32 length, then the bytes.
  Writer& String(std::string_view s);
  // A non-negative integer from its big-endian magnitude: leading zeros
  // dropped, a zero byte added when the top bit is set.
  Writer& Mpint(std::string_view magnitude);
  // Bytes as they stand, no prefix.
  Writer& Raw(std::string_view s);

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

bool ReadString(ByteReader& r, std::string_view* out);
bool ReadBool(ByteReader& r, bool* out);
// A non-negative mpint in its minimal form (no superfluous leading zero);
// `out` is its big-endian magnitude without the sign byte. Negative values
// fail.
bool ReadMpint(ByteReader& r, std::string_view* out);

}  // namespace qo::ssh
