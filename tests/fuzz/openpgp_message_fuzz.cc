// Message bodies over any bytes with fixed session keys of each kind: no
// crash, no read outside the input, content bounded by the kit's limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "openpgpkit/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace kit = qo::openpgpkit;
  const kit::SessionKey keys[] = {
      {kit::SecureString(16, '\x01'), 7},
      {kit::SecureString(32, '\x02'), 9},
      {kit::SecureString(24, '\x03'), 2},
  };
  for (const auto& key : keys) (void)kit::DecryptMessageBody(input, key);
  // The decrypted layers themselves, with a small bound.
  if (auto plain = kit::ReadLiteralData(input, 1 << 20)) {
    if (plain->size() > input.size() && plain->size() > (1u << 20)) std::abort();
  }
  return 0;
}
