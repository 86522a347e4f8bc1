#include "openpgpkit/pgp/packets.h"

#include <fmt/format.h>

namespace qo::openpgpkit::pgp {

std::string PacketKindName(uint8_t tag) {
  std::string_view name;
  switch (tag) {
    case kTagPKESK: name = "Public-Key Encrypted Session Key"; break;
    case kTagSignature: name = "Signature"; break;
    case kTagSKESK: name = "Symmetric-Key Encrypted Session Key"; break;
    case kTagOnePassSignature: name = "One-Pass Signature"; break;
    case kTagSecretKey: name = "Secret-Key"; break;
    case kTagPublicKey: name = "Public-Key"; break;
    case kTagSecretSubkey: name = "Secret-Subkey"; break;
    case kTagCompressed: name = "Compressed Data"; break;
    case kTagSymmetricallyEncrypted: name = "Symmetrically Encrypted Data"; break;
    case kTagMarker: name = "Marker"; break;
    case kTagLiteral: name = "Literal Data"; break;
    case kTagTrust: name = "Trust"; break;
    case kTagUserID: name = "User ID"; break;
    case kTagPublicSubkey: name = "Public-Subkey"; break;
    case kTagUserAttribute: name = "User Attribute"; break;
    case kTagSEIPD: name = "Symmetrically Encrypted Integrity Protected Data"; break;
    case kTagMDC: name = "Modification Detection Code"; break;
    case kTagAEAD: name = "AEAD Encrypted Data"; break;
    case kTagPadding: name = "Padding"; break;
    default: name = "Unknown"; break;
  }
  return fmt::format("{} (tag {})", name, tag);
}

bool KnownTag(uint8_t tag) {
  return (tag >= 1 && tag <= 14 && tag != kTagMarker) || tag == 17 ||
         (tag >= 18 && tag <= 20);
}

namespace {

constexpr std::string_view kEOF = "unexpected EOF";

// A new-format length: fixed (partial false) or the first partial chunk.
Status ReadNewLength(ByteReader& in, uint64_t* length, bool* partial) {
  uint8_t l = 0;
  if (!in.ReadU8(&l)) return Failf("{}", kEOF);
  *partial = false;
  if (l < 192) {
    *length = l;
  } else if (l < 224) {
    uint8_t second = 0;
    if (!in.ReadU8(&second)) return Failf("{}", kEOF);
    *length = (static_cast<uint64_t>(l - 192) << 8) + second + 192;
  } else if (l == 255) {
    uint32_t n = 0;
    if (!in.ReadU32(&n)) return Failf("{}", kEOF);
    *length = n;
  } else {
    *length = uint64_t{1} << (l & 0x1F);
    *partial = true;
  }
  return Ok();
}

}  // namespace

Result<RawPacket> PacketReader::Next() {
  uint8_t first = 0;
  if (!in_.ReadU8(&first)) return Failf("{}", kEOF);
  if ((first & 0x80) == 0) {
    return Failf("invalid packet tag byte 0x{:02x}", first);
  }
  RawPacket packet;
  if ((first & 0x40) == 0) {
    packet.tag = (first >> 2) & 0x0F;
    uint64_t length = 0;
    switch (first & 3) {
      case 0: {
        uint8_t n = 0;
        if (!in_.ReadU8(&n)) return Failf("{}", kEOF);
        length = n;
        break;
      }
      case 1: {
        uint16_t n = 0;
        if (!in_.ReadU16(&n)) return Failf("{}", kEOF);
        length = n;
        break;
      }
      case 2: {
        uint32_t n = 0;
        if (!in_.ReadU32(&n)) return Failf("{}", kEOF);
        length = n;
        break;
      }
      default:  // indeterminate: the packet runs to the end of the input
        length = in_.Remaining();
        break;
    }
    if (!in_.ReadBytes(length, &packet.body)) {
      return Failf("packet body truncated: need {} bytes, have {}", length,
                   in_.Remaining());
    }
    if (bodies_ == kKeepParts) packet.parts = {packet.body};
    return packet;
  }
  packet.tag = first & 0x3F;
  uint64_t length = 0;
  bool partial = false;
  QO_TRY(ReadNewLength(in_, &length, &partial));
  if (!partial) {
    if (!in_.ReadBytes(length, &packet.body)) {
      return Failf("packet body truncated: need {} bytes, have {}", length,
                   in_.Remaining());
    }
    if (bodies_ == kKeepParts) packet.parts = {packet.body};
    return packet;
  }
  // Partial lengths: the first chunk must be at least 512 octets (RFC 9580
  // section 4.2.1.4); chunks are joined until a fixed length ends them.
  if (length < 512) return Failf("partial length chunk of {} bytes is too short", length);
  if (bodies_ == kKeepParts) {
    for (;;) {
      std::string_view chunk;
      if (!in_.ReadBytes(length, &chunk)) {
        return Failf("packet body truncated: need {} bytes, have {}", length,
                     in_.Remaining());
      }
      packet.parts.push_back(chunk);
      if (!partial) return packet;
      QO_TRY(ReadNewLength(in_, &length, &partial));
    }
  }
  auto joined = std::make_shared<std::string>();
  for (;;) {
    std::string_view chunk;
    if (!in_.ReadBytes(length, &chunk)) {
      return Failf("packet body truncated: need {} bytes, have {}", length,
                   in_.Remaining());
    }
    if (joined->empty()) joined->reserve(in_.Remaining() + chunk.size());
    joined->append(chunk);
    if (!partial) break;
    QO_TRY(ReadNewLength(in_, &length, &partial));
  }
  packet.body = *joined;
  packet.joined = std::move(joined);
  return packet;
}

size_t RawPacket::Size() const {
  if (parts.empty()) return body.size();
  size_t n = 0;
  for (std::string_view part : parts) n += part.size();
  return n;
}

Result<RawPacket> PacketReader::NextKnown() {
  for (;;) {
    QO_ASSIGN_OR_RETURN(RawPacket packet, Next());
    if (KnownTag(packet.tag)) return packet;
  }
}

}  // namespace qo::openpgpkit::pgp
