/*
 * Turns armored text into octets and octets into armored text. Dearmor goes through the text line
 * by line, gathers the base64 of the first block and decodes it in one go at the END line.
 * ArmorWriter works as a stream: the constructor writes the BEGIN line, Write may be called any
 * number of times, and Finish must come once at the end. Between calls it carries the running CRC
 * and the octets of an unfinished line; Armor is the same path with a single Write.
 */
#include "openpgpkit/pgp/armor.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/base64.h"

namespace qo::openpgpkit::pgp {

namespace {

constexpr uint32_t kCrc24Init = 0xB704CE;

// The CRC register held in the top 24 bits of 32, so eight octets go
// through at a time: table k is the step of one octet followed by k zero
// octets (slicing by eight).
struct Crc24Tables {
  uint32_t t[8][256];
  Crc24Tables() {
    constexpr uint32_t kPoly = 0x864CFB00;
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int b = 0; b < 8; ++b) r = (r & 0x80000000) ? (r << 1) ^ kPoly : r << 1;
      t[0][i] = r;
    }
    for (int k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        // Moves the previous table's entry on by one zero octet: shift it, then fold the octet
        // that fell out back in through table 0.
        t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
      }
    }
  }
};

// Continues a CRC-24 over `data`.
uint32_t Crc24Update(uint32_t crc, const unsigned char* p, size_t n) {
  static const Crc24Tables tables;
  const auto& t = tables.t;
  // Moves the 24-bit value to the top of the register; the return shifts it back, so a result can
  // be passed in again to continue.
  uint32_t r = crc << 8;
  for (; n >= 8; p += 8, n -= 8) {
    // The first octet has seven more after it in this step, so it uses table 7, and the last uses
    // table 0.
    r ^= (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    r = t[7][r >> 24] ^ t[6][(r >> 16) & 0xFF] ^ t[5][(r >> 8) & 0xFF] ^ t[4][r & 0xFF] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; ++p, --n) r = (r << 8) ^ t[0][(r >> 24) ^ *p];
  return r >> 8;
}

// Padded base64 of `n` octets at `in`, written at `out`; returns its length.
size_t EncodeBase64(const unsigned char* in, size_t n, char* out) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* o = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kDigits[v >> 18];
    *o++ = kDigits[(v >> 12) & 63];
    *o++ = kDigits[(v >> 6) & 63];
    *o++ = kDigits[v & 63];
  }
  // One octet left gives two digits and "==", two give three digits and "=": the single octet 0x41
  // becomes "QQ==".
  if (i < n) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (i + 1 < n) v |= uint32_t{in[i + 1]} << 8;
    *o++ = kDigits[v >> 18];
    *o++ = kDigits[(v >> 12) & 63];
    *o++ = i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return static_cast<size_t>(o - out);
}

}  // namespace

uint32_t Crc24(std::string_view data) {
  return Crc24Update(kCrc24Init, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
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
  // Text without a closing line feed still yields its last line; the next call then finds nothing.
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
    // Steps back three characters so that the type keeps its "PGP": "PGP MESSAGE-----" remains,
    // and the dashes are cut off below.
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
  b64.reserve(text.size());
  while (NextLine(text, &line)) {
    if (in_headers) {
      // Cleared first and set again only by a header line, so the first empty or body line ends
      // the headers for good.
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
    // An "=" and four digits, the form Finish writes for three CRC octets.
    if (line.starts_with("=") && line.size() == 5) continue;  // checksum
    if (line.find(' ') == std::string_view::npos && line.find('\t') == std::string_view::npos) {
      b64.append(line);
      continue;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') b64.push_back(c);
    }
  }
  return Failf("armor: unexpected EOF before the END line");
}

std::string Armor(std::string_view type, std::string_view data,
                  bool final_newline) {
  std::string out;
  ArmorWriter writer(out, type, data.size());
  writer.Write(data);
  writer.Finish(final_newline);
  return out;
}

ArmorWriter::ArmorWriter(std::string& out, std::string_view type, size_t expected)
    : out_(out), type_(type), crc_(kCrc24Init) {
  // Each 48 octets, or part of them, take 65 characters with the line feed: 100 octets need 3 * 65
  // = 195. The BEGIN, checksum and END lines take 39 besides the type written twice, within the 48
  // allowed.
  size_t lines = (expected + 47) / 48;
  out_.reserve(out_.size() + lines * 65 + 2 * type_.size() + 48);
  out_.append("-----BEGIN ").append(type_).append("-----\n\n");
}

void ArmorWriter::Lines(const unsigned char* data, size_t n) {
  // Each line is 48 octets, 64 characters.
  size_t at = out_.size();
  size_t lines = (n + 47) / 48;
  // `p` is the start of the whole string, so writing begins at the old length. The room assumes
  // full lines; the returned `at` cuts it to what was written.
  out_.resize_and_overwrite(at + lines * 65 + 1, [&](char* p, size_t) {
    for (size_t i = 0; i < n; i += 48) {
      size_t m = std::min<size_t>(48, n - i);
      at += EncodeBase64(data + i, m, p + at);
      p[at++] = '\n';
    }
    return at;
  });
}

void ArmorWriter::Write(std::string_view data) {
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  crc_ = Crc24Update(crc_, p, n);
  // A started line is completed first, or lines would break at the wrong places. Writes of 30 and
  // 100 octets: 18 complete the first line, 48 go out directly and 34 wait.
  if (pending_size_ > 0) {
    size_t take = std::min(n, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    if (pending_size_ < sizeof pending_) return;
    Lines(pending_, pending_size_);
    pending_size_ = 0;
  }
  size_t whole = n / 48 * 48;
  if (whole > 0) Lines(p, whole);
  std::memcpy(pending_, p + whole, n - whole);
  pending_size_ = n - whole;
}

void ArmorWriter::Finish(bool final_newline) {
  // The only place that may pass less than 48 octets; a short line earlier would put padding
  // inside the body.
  if (pending_size_ > 0) Lines(pending_, pending_size_);
  pending_size_ = 0;
  std::string crc_octets{static_cast<char>(crc_ >> 16), static_cast<char>(crc_ >> 8),
                         static_cast<char>(crc_)};
  out_.append("=").append(Base64Encode(crc_octets)).push_back('\n');
  out_.append("-----END ").append(type_).append("-----");
  if (final_newline) out_.push_back('\n');
}

}  // namespace qo::openpgpkit::pgp
