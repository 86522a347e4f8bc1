// ASCII armor (RFC 4880 section 6): the reader takes the first
// "-----BEGIN PGP" block of any type, skips its headers and does not check
// its checksum; the writer makes the one form qo prints: no headers, 64
// columns, the CRC-24 line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::openpgpkit::pgp {

// The CRC-24 of RFC 4880 section 6.1.
uint32_t Crc24(std::string_view data);

struct ArmoredBlock {
  std::string type;  // such as "PGP MESSAGE"
  std::string data;
};

// The first armored block of `text`.
Result<ArmoredBlock> Dearmor(std::string_view text);

// The armor of `data`; `final_newline` ends the END line with a line feed.
std::string Armor(std::string_view type, std::string_view data,
                  bool final_newline = true);

}  // namespace qo::openpgpkit::pgp
