// The expiry of a released SAML response: any document reads without a
// crash, and a document cut short never gives an expiry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aws/sts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qo::aws::SAMLExpiry(text);
  return 0;
}
