// The service's enclave signature in either form: anything taken becomes
// exactly 96 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "eif/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view signature(reinterpret_cast<const char*>(data), size);
  auto rs = qo::eif::RawES384(signature);
  if (rs && rs->size() != qo::eif::kES384SignatureSize) std::abort();
  return 0;
}
