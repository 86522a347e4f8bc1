// A bounded reader over outside bytes: it only advances, and every read
// reports failure instead of running past the end. Parsers of packets, file
// formats and wire messages read through it, so that no declared length is
// used before the bytes it counts are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qo {

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  size_t Remaining() const { return data_.size(); }
  bool Empty() const { return data_.empty(); }
  // Whatever has not been read yet.
  std::string_view Rest() const { return data_; }

  bool ReadU8(uint8_t* out) {
    if (data_.empty()) return false;
    *out = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  // Big-endian integers.
  bool ReadU16(uint16_t* out) {
    uint64_t v;
    if (!ReadBigEndian(2, &v)) return false;
    *out = static_cast<uint16_t>(v);
    return true;
  }
  bool ReadU32(uint32_t* out) {
    uint64_t v;
    if (!ReadBigEndian(4, &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool ReadU64(uint64_t* out) { return ReadBigEndian(8, out); }
  // Little-endian, as some file formats write them.
  bool ReadU32LE(uint32_t* out) {
    if (data_.size() < 4) return false;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    *out = v;
    return true;
  }
  // The next `n` bytes as a view into the input.
  bool ReadBytes(size_t n, std::string_view* out) {
    if (data_.size() < n) return false;
    *out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool Skip(size_t n) {
    std::string_view ignored;
    return ReadBytes(n, &ignored);
  }

 private:
  bool ReadBigEndian(size_t n, uint64_t* out) {
    if (data_.size() < n) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(n);
    *out = v;
    return true;
  }

  std::string_view data_;
};

}  // namespace qo
