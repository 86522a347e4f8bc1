// Service-account keys from the environment: reading any PEM text never
// crashes; a key that reads signs an assertion with its own method.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signin/authn/key.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto key = qo::authn::ParseKey("qor_sa", "kid", pem);
  if (!key) return 0;
  auto assertion = (*key)->Assertion("https://a.example/authn/exchange", 1700000000);
  Check(assertion.has_value());
  return 0;
}
