/*
 * Cuts OpenPGP packets and MPIs off the front of a byte string and builds them again. SplitPacket
 * looks at the first byte, lets one of the two header parsers work out the tag and lengths, and
 * only then slices the body, so the parsers themselves do not check that the body is there. A
 * sequence is walked by passing `rest` back in. Reading copies nothing, so the input must outlive
 * the Packet or MPI; the encoders return strings of their own.
 */
#include "openpgpkit/packet.h"

#include <bit>

#include "base/byte_reader.h"

namespace qo::openpgpkit {

Result<PacketHeader> ParseNewFormatHeader(std::string_view data) {
  ByteReader in(data);
  uint8_t first = 0, length = 0;
  if (!in.ReadU8(&first) || !in.ReadU8(&length)) {
    return Failf("packet too short: {} bytes", data.size());
  }
  PacketHeader header{.tag = static_cast<uint8_t>(first & kCtbNewTagMask)};
  if (length < kNewLenOneOctetMax) {
    header.header_length = kHeaderLen1;
    header.body_length = length;
  } else if (length < kNewLenTwoOctetMax) {
    uint8_t second = 0;
    if (!in.ReadU8(&second)) return Failf("truncated two-octet length");
    header.header_length = kHeaderLen2;
    // This range starts where the one-octet range ends: octets 193 and 10 give (1 << 8) + 10 + 192
    // = 458. The form covers 192 to 8383.
    header.body_length =
        (static_cast<uint64_t>(length - kNewLenOneOctetMax) << 8) + second +
        kNewLenOneOctetMax;
  } else if (length == kNewLenFiveOctet) {
    uint32_t n = 0;
    if (!in.ReadU32(&n)) return Failf("truncated five-octet length");
    header.header_length = kHeaderLen5;
    header.body_length = n;
  } else {
    // First length octets 224 to 254 arrive here.
    return Failf("partial packet lengths not supported");
  }
  return header;
}

Result<PacketHeader> ParseOldFormatHeader(std::string_view data) {
  ByteReader in(data);
  uint8_t first = 0;
  if (data.size() < 2 || !in.ReadU8(&first)) {
    return Failf("packet too short: {} bytes", data.size());
  }
  PacketHeader header{
      .tag = static_cast<uint8_t>((first >> kCtbOldTagShift) & kCtbOldTagMask)};
  switch (first & kCtbOldLenMask) {
    case kOldFormatLen8: {
      uint8_t n = 0;
      // The size check above guarantees this octet, so the result needs no test.
      in.ReadU8(&n);
      header.header_length = kHeaderLen1;
      header.body_length = n;
      break;
    }
    case kOldFormatLen16: {
      uint16_t n = 0;
      if (!in.ReadU16(&n)) return Failf("truncated two-octet length");
      header.header_length = kHeaderLen2;
      header.body_length = n;
      break;
    }
    case kOldFormatLen32: {
      uint32_t n = 0;
      if (!in.ReadU32(&n)) return Failf("truncated four-octet length");
      header.header_length = kHeaderLen4;
      header.body_length = n;
      break;
    }
    default:
      return Failf("indeterminate packet length not supported");
  }
  return header;
}

Result<Packet> SplitPacket(std::string_view data) {
  if (data.size() < 2) return Failf("packet too short: {} bytes", data.size());
  uint8_t first = static_cast<uint8_t>(data[0]);
  if ((first & kCtbAlwaysSet) == 0) {
    return Failf("invalid packet tag byte 0x{:02x}", first);
  }
  QO_ASSIGN_OR_RETURN(PacketHeader header,
                      (first & kCtbNewFormatBit) ? ParseNewFormatHeader(data)
                                                 : ParseOldFormatHeader(data));
  // Cannot wrap: a parser succeeds only after reading all header_length octets. The body is
  // compared before the cast below, so the cast loses nothing.
  size_t after_header = data.size() - header.header_length;
  if (header.body_length > after_header) {
    return Failf("packet body truncated: need {} bytes, have {}",
                 header.body_length, after_header);
  }
  size_t body_length = static_cast<size_t>(header.body_length);
  return Packet{
      .tag = header.tag,
      .body = data.substr(header.header_length, body_length),
      .rest = data.substr(header.header_length + body_length),
  };
}

std::string EncodePacket(uint8_t tag, std::string_view body) {
  std::string out;
  // The old format has four tag bits, so `tag` must be at most 15: 16 << 2 would set 0x40, the
  // new-format bit.
  uint8_t ctb = kCtbAlwaysSet | static_cast<uint8_t>(tag << kCtbOldTagShift);
  size_t n = body.size();
  if (n < 256) {
    out.reserve(kHeaderLen1 + n);
    out.push_back(static_cast<char>(ctb | kOldFormatLen8));
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.reserve(kHeaderLen2 + n);
    out.push_back(static_cast<char>(ctb | kOldFormatLen16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.reserve(kHeaderLen4 + n);
    out.push_back(static_cast<char>(ctb | kOldFormatLen32));
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>(n >> shift));
    }
  }
  out.append(body);
  return out;
}

Result<MPI> DecodeMPI(std::string_view data) {
  ByteReader in(data);
  uint16_t bits = 0;
  if (!in.ReadU16(&bits)) return Failf("MPI truncated before length header");
  // Rounds up to whole octets: 9 bits take 2, and 0 bits take none and leave an empty value.
  size_t need = (static_cast<size_t>(bits) + 7) / 8;
  std::string_view value;
  if (!in.ReadBytes(need, &value)) {
    return Failf("MPI truncated: need {} bytes, have {}", need, in.Remaining());
  }
  return MPI{.value = value, .rest = in.Rest()};
}

std::string EncodeMPI(std::string_view magnitude) {
  // A zero or empty magnitude loses all its bytes here and becomes a bit count of 0 with no value.
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  std::string_view value = magnitude.substr(start);
  size_t bits = 0;
  if (!value.empty()) {
    // Counts only the used bits of the first octet: 01 02 is 8 * 1 + 1 = 9 bits, stored as 00 09
    // 01 02.
    bits = 8 * (value.size() - 1) +
           std::bit_width(static_cast<unsigned>(static_cast<uint8_t>(value[0])));
  }
  std::string out;
  out.push_back(static_cast<char>(bits >> 8));
  out.push_back(static_cast<char>(bits));
  out.append(value);
  return out;
}

}  // namespace qo::openpgpkit
