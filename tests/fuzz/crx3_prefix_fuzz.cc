// CRX3 prefixes from the service: any bytes are checked without a crash,
// and none passes without a proof by the key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crx3/crx3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view prefix(reinterpret_cast<const char*>(data), size);
  // Not a key at all: no proof can verify.
  static const std::string spki(91, '\x30');
  qo::crx3::Digest digest{};
  if (qo::crx3::CheckPrefix(prefix, spki, digest)) std::abort();
  return 0;
}
