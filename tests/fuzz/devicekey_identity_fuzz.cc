// Stored device identities: decoding any JSON text never crashes, and a
// decoding that fails leaves the identity as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/classic_json.h"
#include "signin/devicekey/identity.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qo::devicekey::Identity identity;
  auto status = qo::classicjson::Unmarshal(text, identity);
  if (!status) {
    Check(identity.adapter().empty() && identity.vertex().empty());
    return 0;
  }
  // A decoded identity has what its checks demand.
  Check(!identity.adapter().empty() && !identity.handle().empty());
  Check(identity.seed().size() == 32);
  Check(identity.keyset().keys_size() == 2);
  Check(identity.Sum().size() == 65);
  return 0;
}
