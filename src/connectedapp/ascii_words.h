// Eight bytes at a time over the ASCII runs that make up most texts of a
// connected app: each function returns how far from `at` the text goes on in
// whole words of the kind it names, so the byte-by-byte rules only see the
// words that hold something else.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qo::asciiwords {

namespace detail {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

inline uint64_t Load(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Whether a word of bytes below 0x80 holds a byte below `n` (n <= 0x80).
inline bool HasLess(uint64_t w, uint8_t n) {
  return ((w - kOnes * n) & ~w & kHigh) != 0;
}
// Whether a word holds the byte `b`.
inline bool HasByte(uint64_t w, uint8_t b) {
  uint64_t x = w ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHigh) != 0;
}

}  // namespace detail

// Printable ASCII words: every byte from 0x20 to 0x7E.
inline size_t PrintableRun(std::string_view text, size_t at) {
  using namespace detail;
  size_t i = at;
  while (i + 8 <= text.size()) {
    uint64_t w = Load(text.data() + i);
    if ((w & kHigh) != 0 || HasLess(w, 0x20) || HasByte(w, 0x7F)) break;
    i += 8;
  }
  return i - at;
}

// Words that a compact JSON encoder copies as they are: printable ASCII
// other than '"', '\\', '<', '>' and '&'.
inline size_t JSONVerbatimRun(std::string_view text, size_t at) {
  using namespace detail;
  size_t i = at;
  while (i + 8 <= text.size()) {
    uint64_t w = Load(text.data() + i);
    if ((w & kHigh) != 0 || HasLess(w, 0x20) || HasByte(w, '"') ||
        HasByte(w, '\\') || HasByte(w, '<') || HasByte(w, '>') ||
        HasByte(w, '&')) {
      break;
    }
    i += 8;
  }
  return i - at;
}

}  // namespace qo::asciiwords
