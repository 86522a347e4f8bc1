// Ticket ids: whatever text is taken names its raw id exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tickets/ticket_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto raw = qo::tickets::ParseTicketID(text);
  if (!raw) return 0;
  if (raw->empty() || raw->size() > qo::tickets::kMaxTicketIDBytes ||
      qo::tickets::TicketID(*raw) != text) {
    std::abort();
  }
  return 0;
}
