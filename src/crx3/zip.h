// A ZIP archive held in memory: its central directory, and the bytes of one
// entry by exact name. Sizes and offsets come from the central directory
// (with its ZIP64 fields), never from a local header, which may hold zeros
// when the sizes follow the data. Every declared count, size and offset is
// checked against the bytes that are there before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qo::zip {

// The end record and its comment lie in the last 22 + 65,535 bytes.
inline constexpr size_t kEndSearch = 22 + 65535;

struct Entry {
  std::string_view name;  // byte for byte as stored
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t size = 0;
  uint64_t local_offset = 0;
};

class Archive {
 public:
  // Reads the central directory of `data`, which must outlive the archive.
  static Result<Archive> Open(std::string_view data);

  const std::vector<Entry>& entries() const { return entries_; }

  // Every entry named exactly `name`, in directory order.
  std::vector<const Entry*> FindAll(std::string_view name) const;

  // The entry's bytes: stored or deflated, not encrypted, at most
  // `max_size` bytes, their length and CRC-32 those of the directory.
  Result<std::string> Extract(const Entry& entry, uint64_t max_size) const;

 private:
  explicit Archive(std::string_view data) : data_(data) {}

  std::string_view data_;
  std::vector<Entry> entries_;
};

}  // namespace qo::zip
