// The strict DER reader over outside bytes, walked to its depth.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/der.h"

namespace {

void Walk(std::string_view bytes, int depth) {
  qo::crypto::der::DerReader r(bytes);
  uint8_t tag;
  std::string_view content;
  while (r.ReadAny(&tag, &content)) {
    std::string text;
    int64_t n;
    if (tag == qo::crypto::der::kOid) (void)qo::crypto::der::OidText(content, &text);
    if (tag == qo::crypto::der::kInteger) (void)qo::crypto::der::ParseInt64(content, &n);
    if (tag == qo::crypto::der::kUtcTime || tag == qo::crypto::der::kGeneralizedTime) {
      (void)qo::crypto::der::ParseTime(tag, content, &n);
    }
    if ((tag & 0x20) && depth < 32) Walk(content, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk(std::string_view(reinterpret_cast<const char*>(data), size), 0);
  return 0;
}
