// The Mach-O signature reader over outside bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "applesign/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qo::applesign::macho::VerifyBytes(bytes);
  (void)qo::applesign::macho::ParseHeader(bytes);
  return 0;
}
