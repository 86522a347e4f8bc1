// Time-stamp replies and tokens over outside bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "applesign/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto reply = qo::applesign::ParseResponse(bytes); reply && reply->has_token) {
    (void)qo::applesign::VerifyToken(reply->token, "signature", {});
  }
  (void)qo::applesign::VerifyToken(bytes, "signature", {});
  return 0;
}
