// Armor over any text: the reader never fails hard, what the writer makes is
// read back, and a key's packet listing stays within what was decoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "openpgpkit/armor.h"
#include "openpgpkit/message.h"
#include "openpgpkit/pgp/armor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace kit = qo::openpgpkit;
  auto block = kit::pgp::Dearmor(input);
  if (block) {
    auto again = kit::pgp::Dearmor(kit::pgp::Armor("PGP MESSAGE", block->data));
    if (!again || again->data != block->data) std::abort();
  }
  (void)kit::DearmorMessage(input);
  if (auto packets = kit::ParseTransferableKeyPackets(input)) {
    size_t total = 0;
    for (const auto& p : *packets) total += p.body.size();
    if (!block || total > block->data.size()) std::abort();
  }
  return 0;
}
