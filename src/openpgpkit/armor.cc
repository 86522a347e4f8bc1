#include "openpgpkit/armor.h"

#include "openpgpkit/packet.h"
#include "openpgpkit/pgp/armor.h"

namespace qo::openpgpkit {

Result<std::string> ArmorBlock(std::string_view type, std::string_view data) {
  return pgp::Armor(type, data, true);
}

Result<std::string> ArmorSignature(std::string_view packet) {
  return ArmorBlock("PGP SIGNATURE", packet);
}

Result<std::vector<TransferableKeyPacket>> ParseTransferableKeyPackets(
    std::string_view armored) {
  auto block = pgp::Dearmor(armored);
  if (!block) return Fail(Wrap(block.error(), "dearmoring transferable key"));
  std::vector<TransferableKeyPacket> packets;
  std::string_view rest = block->data;
  for (size_t i = 0; !rest.empty(); ++i) {
    auto packet = SplitPacket(rest);
    if (!packet) {
      return Fail(Wrapf(packet.error(), "parsing transferable key packet {}", i));
    }
    packets.push_back({packet->tag, std::string(packet->body)});
    rest = packet->rest;
  }
  return packets;
}

}  // namespace qo::openpgpkit
