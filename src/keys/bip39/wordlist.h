// The display word list and the fixed-length encoding of bytes as words
// (11 bits a word, most significant bit first).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/ossl.h"

namespace qo::bip39 {

inline constexpr size_t kWordlistLen = 2048;
inline constexpr int kBitsPerWord = 11;

class Wordlist {
 public:
  explicit constexpr Wordlist(
      std::span<const std::string_view, kWordlistLen> words)
      : words_(words) {}

  std::span<const std::string_view, kWordlistLen> words() const {
    return words_;
  }

  // `n` words from the leading 11 n bits of `input`; fails with
  // "need %d bytes for %d words, but input only has %d bytes" when the
  // input is shorter than (11 n + 7) / 8 bytes. Later bytes are not read.
  Result<std::vector<std::string_view>> FixlenEncode(crypto::ByteView input,
                                                     int n) const;

 private:
  std::span<const std::string_view, kWordlistLen> words_;
};

// The display word list (shared, read-only).
const Wordlist& WordlistEN();

}  // namespace qo::bip39
