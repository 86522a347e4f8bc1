// Armor as the kit writes it, and the packets of an armored transferable key
// in their stored order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qo::openpgpkit {

// "-----BEGIN <type>-----", an empty line, 64-column base64, the CRC-24
// line and "-----END <type>-----", every line ending in a line feed.
Result<std::string> ArmorBlock(std::string_view type, std::string_view data);
// ArmorBlock of a signature packet, as "PGP SIGNATURE".
Result<std::string> ArmorSignature(std::string_view packet);

struct TransferableKeyPacket {
  uint8_t tag = 0;
  std::string body;
};

// The packets of an armored key (any block type), split with SplitPacket.
Result<std::vector<TransferableKeyPacket>> ParseTransferableKeyPackets(
    std::string_view armored);

}  // namespace qo::openpgpkit
