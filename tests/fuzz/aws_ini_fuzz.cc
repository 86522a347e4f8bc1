// The reader of AWS config and credentials files on any text: it may not
// crash, keys come out lower-cased and trimmed, values trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aws/chain.h"

namespace {

bool Spaced(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view profile : {"default", "dev"}) {
    for (bool prefixed : {true, false}) {
      for (const auto& [key, value] : qo::aws::ReadSection(text, profile, prefixed)) {
        if (Spaced(key) || Spaced(value)) std::abort();
        for (char c : key) {
          if (c >= 'A' && c <= 'Z') std::abort();
          if (c == '\n') std::abort();
        }
        if (value.find('\n') != std::string::npos) std::abort();
      }
    }
  }
  return 0;
}
