// The laid-out flat package reader over outside bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "applesign/xar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)qo::applesign::xar::OpenLaidOutBytes("p.pkg", bytes);
  return 0;
}
