// A reader over bytes held elsewhere (which must outlive it), for parsers
// that take a stream and are given bytes already in memory.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "base/io.h"

namespace qo {

class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buffer) override {
    size_t n = std::min(buffer.size(), data_.size());
    if (n == 0) return n;  // an empty span may have no storage at all
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace qo
