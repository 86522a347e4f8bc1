// The build's digests manifest over outside text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "applesign/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = qo::applesign::ParseManifest("u.digests", text)) (void)m->Check(*m);
  (void)qo::applesign::ParseInstant(text);
  return 0;
}
