#include "ssh/wire.h"

namespace qo::ssh {

Writer& Writer::U8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::U32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  return *this;
}

Writer& Writer::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.append(s);
  return *this;
}

Writer& Writer::Mpint(std::string_view magnitude) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == '\0') ++start;
  magnitude.remove_prefix(start);
  bool pad = !magnitude.empty() && (static_cast<uint8_t>(magnitude[0]) & 0x80);
  U32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(magnitude);
  return *this;
}

Writer& Writer::Raw(std::string_view s) {
  out_.append(s);
  return *this;
}

bool ReadString(ByteReader& r, std::string_view* out) {
  uint32_t size = 0;
  if (!r.ReadU32(&size)) return false;
  return r.ReadBytes(size, out);
}

bool ReadBool(ByteReader& r, bool* out) {
  uint8_t v = 0;
  if (!r.ReadU8(&v)) return false;
  *out = v != 0;
  return true;
}

bool ReadMpint(ByteReader& r, std::string_view* out) {
  std::string_view raw;
  if (!ReadString(r, &raw)) return false;
  if (raw.empty()) {
    *out = raw;
    return true;
  }
  auto first = static_cast<uint8_t>(raw[0]);
  if (first & 0x80) return false;  // negative
  if (first == 0) {
    // Only allowed in front of a byte whose top bit is set.
    if (raw.size() == 1 || !(static_cast<uint8_t>(raw[1]) & 0x80)) {
      return false;
    }
    raw.remove_prefix(1);
  }
  *out = raw;
  return true;
}

}  // namespace qo::ssh
