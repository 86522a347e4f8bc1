#include "crypto/der.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace qo::crypto::der {

namespace {

void AppendLength(std::string& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
    return;
  }
  char bytes[sizeof(size_t)];
  int count = 0;
  for (size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<char>(v & 0xff);
  out.push_back(static_cast<char>(0x80 | count));
  for (int i = count - 1; i >= 0; --i) out.push_back(bytes[i]);
}

void AppendBase128(std::string& out, uint64_t v) {
  char bytes[10];
  int count = 0;
  do {
    bytes[count++] = static_cast<char>(v & 0x7f);
    v >>= 7;
  } while (v != 0);
  for (int i = count - 1; i >= 0; --i) {
    out.push_back(static_cast<char>(bytes[i] | (i ? 0x80 : 0)));
  }
}

bool Digits(std::string_view text, size_t n, int* out) {
  if (text.size() < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string Element(uint8_t tag, std::string_view content) {
  std::string out;
  out.reserve(content.size() + 10);
  out.push_back(static_cast<char>(tag));
  AppendLength(out, content.size());
  out.append(content);
  return out;
}

std::string Constructed(uint8_t tag, const std::vector<std::string>& children) {
  std::string content;
  for (const std::string& child : children) content += child;
  return Element(tag, content);
}

std::string Sequence(const std::vector<std::string>& children) {
  return Constructed(kSequence, children);
}

std::string Set(std::vector<std::string> members) {
  // X.690 11.6: the encodings compared as octet strings, the shorter one
  // padded with zeros at its end; std::string compares bytes as unsigned
  // chars, and a proper prefix sorts first, which is the same order.
  std::sort(members.begin(), members.end());
  return Constructed(kSet, members);
}

std::string OctetString(std::string_view bytes) { return Element(kOctetString, bytes); }

std::string Null() { return Element(kNull, {}); }

std::string Boolean(bool value) {
  return Element(kBoolean, std::string(1, value ? '\xff' : '\0'));
}

std::string Integer(int64_t value) {
  std::string bytes;
  for (int i = 7; i >= 0; --i) {
    bytes.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xff));
  }
  // Drop leading bytes that only repeat the sign.
  size_t start = 0;
  while (start + 1 < bytes.size()) {
    uint8_t b0 = static_cast<uint8_t>(bytes[start]);
    uint8_t b1 = static_cast<uint8_t>(bytes[start + 1]);
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80))) {
      ++start;
    } else {
      break;
    }
  }
  return Element(kInteger, std::string_view(bytes).substr(start));
}

std::string UnsignedInteger(std::string_view big_endian) {
  size_t start = 0;
  while (start < big_endian.size() && big_endian[start] == '\0') ++start;
  std::string content;
  std::string_view magnitude = big_endian.substr(start);
  if (magnitude.empty() || (static_cast<uint8_t>(magnitude[0]) & 0x80)) content.push_back('\0');
  content.append(magnitude);
  return Element(kInteger, content);
}

std::string Oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    uint64_t v = 0;
    std::from_chars(dotted.data() + pos, dotted.data() + dot, v);
    arcs.push_back(v);
    pos = dot + 1;
  }
  std::string content;
  if (arcs.size() >= 2) {
    AppendBase128(content, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
  }
  return Element(kOid, content);
}

CivilTime CivilFromUnix(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Howard Hinnant's days-to-civil.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  CivilTime out;
  out.year = y;
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
  out.hour = static_cast<int>(rem / 3600);
  out.minute = static_cast<int>(rem / 60 % 60);
  out.second = static_cast<int>(rem % 60);
  return out;
}

int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = month > 2 ? month - 3 : month + 9;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

Result<std::string> EncodeTime(int64_t unix_seconds) {
  CivilTime c = CivilFromUnix(unix_seconds);
  if (c.year < 0 || c.year > 9999) {
    return Failf("the time {} lies outside the years 0 to 9999", unix_seconds);
  }
  if (c.year >= 1950 && c.year <= 2049) {
    return Element(kUtcTime, fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", c.year % 100, c.month,
                                         c.day, c.hour, c.minute, c.second));
  }
  return Element(kGeneralizedTime, fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", c.year, c.month,
                                               c.day, c.hour, c.minute, c.second));
}

bool DerReader::PeekTag(uint8_t* tag) const {
  if (in_.Empty()) return false;
  *tag = static_cast<uint8_t>(in_.Rest()[0]);
  return true;
}

bool DerReader::ReadAny(uint8_t* tag, std::string_view* content, std::string_view* whole) {
  ByteReader r(in_.Rest());
  uint8_t t, first;
  if (!r.ReadU8(&t) || !r.ReadU8(&first)) return false;
  // High tag numbers (low five bits all set) are not used by the formats read
  // here.
  if ((t & 0x1f) == 0x1f) return false;
  size_t length;
  if (first < 0x80) {
    length = first;
  } else {
    int count = first & 0x7f;
    // 0x80 is the indefinite form; more than eight bytes cannot be a size.
    if (count == 0 || count > 8) return false;
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
      uint8_t b;
      if (!r.ReadU8(&b)) return false;
      if (i == 0 && b == 0) return false;  // not minimal
      v = (v << 8) | b;
    }
    if (v < 0x80) return false;  // the short form was required
    if (v > r.Remaining()) return false;
    length = static_cast<size_t>(v);
  }
  std::string_view body;
  if (!r.ReadBytes(length, &body)) return false;
  size_t used = in_.Remaining() - r.Remaining();
  std::string_view all;
  in_.ReadBytes(used, &all);
  *tag = t;
  *content = body;
  if (whole != nullptr) *whole = all;
  return true;
}

bool DerReader::Read(uint8_t tag, std::string_view* content, std::string_view* whole) {
  uint8_t next;
  if (!PeekTag(&next) || next != tag) return false;
  uint8_t t;
  return ReadAny(&t, content, whole);
}

bool DerReader::ReadOptional(uint8_t tag, std::string_view* content, bool* present,
                             std::string_view* whole) {
  uint8_t next;
  if (!PeekTag(&next) || next != tag) {
    *present = false;
    return true;
  }
  *present = true;
  return Read(tag, content, whole);
}

bool DerReader::SkipOptional(uint8_t tag) {
  std::string_view ignored;
  bool present;
  return ReadOptional(tag, &ignored, &present);
}

bool CheckInteger(std::string_view content, bool* negative) {
  if (content.empty()) return false;
  if (content.size() > 1) {
    uint8_t b0 = static_cast<uint8_t>(content[0]);
    uint8_t b1 = static_cast<uint8_t>(content[1]);
    if ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xff && (b1 & 0x80))) return false;
  }
  *negative = (static_cast<uint8_t>(content[0]) & 0x80) != 0;
  return true;
}

bool ParseInt64(std::string_view content, int64_t* out) {
  bool negative;
  if (!CheckInteger(content, &negative) || negative || content.size() > 8) return false;
  uint64_t v = 0;
  for (char c : content) v = (v << 8) | static_cast<uint8_t>(c);
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool OidText(std::string_view content, std::string* out) {
  if (content.empty()) return false;
  std::vector<uint64_t> values;
  uint64_t v = 0;
  bool fresh = true;
  for (char ch : content) {
    uint8_t b = static_cast<uint8_t>(ch);
    if (fresh && b == 0x80) return false;  // not minimal
    if (v > (UINT64_MAX >> 7)) return false;
    v = (v << 7) | (b & 0x7f);
    fresh = false;
    if (!(b & 0x80)) {
      values.push_back(v);
      v = 0;
      fresh = true;
    }
  }
  if (!fresh) return false;  // the last arc is unfinished
  std::string text;
  uint64_t first = values[0];
  if (first < 40) {
    text = fmt::format("0.{}", first);
  } else if (first < 80) {
    text = fmt::format("1.{}", first - 40);
  } else {
    text = fmt::format("2.{}", first - 80);
  }
  for (size_t i = 1; i < values.size(); ++i) text += fmt::format(".{}", values[i]);
  *out = std::move(text);
  return true;
}

bool ParseTime(uint8_t tag, std::string_view content, int64_t* unix_seconds) {
  int year, month, day, hour, minute, second;
  std::string_view rest;
  if (tag == kUtcTime) {
    int yy;
    if (!Digits(content, 2, &yy)) return false;
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    rest = content.substr(2);
  } else if (tag == kGeneralizedTime) {
    if (!Digits(content, 4, &year)) return false;
    rest = content.substr(4);
  } else {
    return false;
  }
  if (!Digits(rest, 2, &month) || !Digits(rest.substr(2), 2, &day) ||
      !Digits(rest.substr(4), 2, &hour) || !Digits(rest.substr(6), 2, &minute) ||
      !Digits(rest.substr(8), 2, &second)) {
    return false;
  }
  rest = rest.substr(10);
  if (tag == kGeneralizedTime && !rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == 1) return false;
    rest = rest.substr(i);
  }
  if (rest != "Z") return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  *unix_seconds = UnixFromCivil(year, month, day, hour, minute, second);
  return true;
}

}  // namespace qo::crypto::der
