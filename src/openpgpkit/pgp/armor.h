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

// The same armor written as the data arrives, appended to `out`;
// `expected` (the data's length, when known) reserves the room at once.
class ArmorWriter {
 public:
  ArmorWriter(std::string& out, std::string_view type, size_t expected = 0);
  void Write(std::string_view data);
  void Finish(bool final_newline);

 private:
  void Lines(const unsigned char* data, size_t n);

  std::string& out_;
  std::string type_;
  uint32_t crc_;
  unsigned char pending_[48];  // the octets of a line not yet whole
  size_t pending_size_ = 0;
};

}  // namespace qo::openpgpkit::pgp
