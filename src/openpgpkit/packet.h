// OpenPGP packet framing (RFC 9580 section 4.2) and MPIs (section 3.2): the
// lowest layer of the kit. Only packets whose length the header states are
// framed; partial and indeterminate lengths are refused. Every result that
// holds bytes is a view into the caller's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::openpgpkit {

inline constexpr uint8_t kCtbAlwaysSet = 0x80;
inline constexpr uint8_t kCtbNewFormatBit = 0x40;
inline constexpr uint8_t kCtbNewTagMask = 0x3F;
inline constexpr int kCtbOldTagShift = 2;
inline constexpr uint8_t kCtbOldTagMask = 0x0F;
inline constexpr uint8_t kCtbOldLenMask = 3;
inline constexpr uint8_t kOldFormatLen8 = 0;
inline constexpr uint8_t kOldFormatLen16 = 1;
inline constexpr uint8_t kOldFormatLen32 = 2;
inline constexpr size_t kHeaderLen1 = 2;
inline constexpr size_t kHeaderLen2 = 3;
inline constexpr size_t kHeaderLen4 = 5;
inline constexpr size_t kHeaderLen5 = 6;
inline constexpr uint8_t kNewLenOneOctetMax = 192;
inline constexpr uint8_t kNewLenTwoOctetMax = 224;
inline constexpr uint8_t kNewLenFiveOctet = 255;
inline constexpr uint8_t kTagPKESK = 1;
inline constexpr uint8_t kTagUserID = 13;

struct PacketHeader {
  uint8_t tag = 0;
  size_t header_length = 0;
  uint64_t body_length = 0;
};

struct Packet {
  uint8_t tag = 0;
  std::string_view body;
  std::string_view rest;  // the input after the packet
};

// The first packet of `data`, which must be complete.
Result<Packet> SplitPacket(std::string_view data);

// Headers of either format, at the start of `data` (at least two bytes).
Result<PacketHeader> ParseNewFormatHeader(std::string_view data);
Result<PacketHeader> ParseOldFormatHeader(std::string_view data);

// The body framed with an old-format header of the shortest length type.
std::string EncodePacket(uint8_t tag, std::string_view body);

struct MPI {
  std::string_view value;  // the magnitude exactly as stored
  std::string_view rest;
};
// The MPI at the start of `data`. Leading zero bytes and a bit count that
// overstates the value are accepted as stored.
Result<MPI> DecodeMPI(std::string_view data);

// The MPI encoding of big-endian magnitude bytes (leading zeros dropped).
std::string EncodeMPI(std::string_view magnitude);

}  // namespace qo::openpgpkit
