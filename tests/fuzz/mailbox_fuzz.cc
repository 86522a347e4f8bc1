// Mailboxes from any text: parsing never crashes and ends in bounded time;
// a bare address is its own address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "connectedapp/mailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qo::mailbox::Parse(text);
  if (qo::mailbox::IsBareAddress(text)) {
    if (!parsed || parsed->address != text || parsed->display_name) {
      std::fprintf(stderr, "a bare address does not parse to itself\n");
      std::abort();
    }
  }
  return 0;
}
