#include "openpgpkit/pgp/armor.h"

#include <array>

#include "base/base64.h"

namespace qo::openpgpkit::pgp {

uint32_t Crc24(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t crc = i << 16;
      for (int b = 0; b < 8; ++b) {
        crc <<= 1;
        if (crc & 0x1000000) crc ^= 0x1864CFB;
      }
      t[i] = crc & 0xFFFFFF;
    }
    return t;
  }();
  uint32_t crc = 0xB704CE;
  for (char c : data) {
    crc = ((crc << 8) ^ table[((crc >> 16) ^ static_cast<uint8_t>(c)) & 0xFF]) &
          0xFFFFFF;
  }
  return crc;
}

namespace {

std::string_view TrimLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// Splits off the next line (without its line feed).
bool NextLine(std::string_view& text, std::string_view* line) {
  if (text.empty()) return false;
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) {
    *line = text;
    text = {};
  } else {
    *line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
  }
  *line = TrimLine(*line);
  return true;
}

}  // namespace

Result<ArmoredBlock> Dearmor(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN PGP";
  std::string_view line;
  ArmoredBlock block;
  bool found = false;
  while (NextLine(text, &line)) {
    size_t at = line.find(kBegin);
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + kBegin.size() - 3);
    if (rest.size() < 10 || !rest.ends_with("-----")) continue;
    block.type = std::string(rest.substr(0, rest.size() - 5));
    found = true;
    break;
  }
  if (!found) return Failf("armor: no armored block found");
  // Headers: "Key: value" lines up to the first empty line. Some writers
  // leave the empty line out; a line that is not a header starts the body.
  bool in_headers = true;
  std::string b64;
  while (NextLine(text, &line)) {
    if (in_headers) {
      in_headers = false;
      if (line.empty()) continue;
      if (line.find(": ") != std::string_view::npos) {
        in_headers = true;
        continue;
      }
    }
    if (line.starts_with("-----END ")) {
      auto data = Base64Decode(b64);
      if (!data) return Failf("armor: invalid base64 in the armored body");
      block.data = std::move(*data);
      return block;
    }
    if (line.starts_with("=") && line.size() == 5) continue;  // checksum
    for (char c : line) {
      if (c != ' ' && c != '\t') b64.push_back(c);
    }
  }
  return Failf("armor: unexpected EOF before the END line");
}

std::string Armor(std::string_view type, std::string_view data,
                  bool final_newline) {
  std::string b64 = Base64Encode(data);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 48);
  out.append("-----BEGIN ").append(type).append("-----\n\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  uint32_t crc = Crc24(data);
  std::string crc_octets{static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                         static_cast<char>(crc)};
  out.append("=").append(Base64Encode(crc_octets)).push_back('\n');
  out.append("-----END ").append(type).append("-----");
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace qo::openpgpkit::pgp
