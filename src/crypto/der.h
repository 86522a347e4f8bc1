// DER (X.690) encodings, written and read.
//
// Writing: each function returns one complete element (tag, minimal length,
// content); constructed elements take their children already encoded, so a
// child's length is always known before its parent's is written. `Set` sorts
// its members by their encodings, as DER wants of every SET OF.
//
// Reading: `DerReader` walks the elements of a byte string through a
// ByteReader and refuses what DER forbids (indefinite or non-minimal lengths,
// high tag numbers), so nothing past the input is ever read and no declared
// length is trusted before its bytes are there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_reader.h"
#include "base/result.h"

namespace qo::crypto::der {

// Tags used by the callers.
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtf8String = 0x0c;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// [n] constructed, context-specific.
constexpr uint8_t ContextConstructed(int n) { return static_cast<uint8_t>(0xa0 | n); }
// [n] primitive, context-specific.
constexpr uint8_t ContextPrimitive(int n) { return static_cast<uint8_t>(0x80 | n); }

// One element: tag, minimal definite length, content.
std::string Element(uint8_t tag, std::string_view content);
// The concatenation of already encoded children inside `tag`.
std::string Constructed(uint8_t tag, const std::vector<std::string>& children);
std::string Sequence(const std::vector<std::string>& children);
// SET OF: the members sorted by their encodings.
std::string Set(std::vector<std::string> members);
std::string OctetString(std::string_view bytes);
std::string Null();
std::string Boolean(bool value);
// A two's-complement INTEGER.
std::string Integer(int64_t value);
// The big-endian unsigned magnitude as a non-negative INTEGER, minimal: leading
// zero bytes dropped, one added when the top bit is set. Empty input is zero.
std::string UnsignedInteger(std::string_view big_endian);
// An OBJECT IDENTIFIER from its dotted text ("1.2.840.113549.1.7.2"). The text
// must be well formed (a constant of the program).
std::string Oid(std::string_view dotted);
// A signed time in whole seconds since 1970 as UTCTime ("YYMMDDHHMMSSZ") for
// the years 1950 to 2049, else GeneralizedTime ("YYYYMMDDHHMMSSZ"). Years
// outside 0 to 9999 fail.
Result<std::string> EncodeTime(int64_t unix_seconds);

// The civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
};
CivilTime CivilFromUnix(int64_t unix_seconds);
int64_t UnixFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

// A strict DER reader over a byte string.
class DerReader {
 public:
  explicit DerReader(std::string_view data) : in_(data) {}

  bool Empty() const { return in_.Empty(); }
  // The tag of the next element, without reading it; false at the end.
  bool PeekTag(uint8_t* tag) const;
  // The next element of any tag: its tag, content and whole encoding.
  bool ReadAny(uint8_t* tag, std::string_view* content, std::string_view* whole = nullptr);
  // The next element, which must carry `tag`.
  bool Read(uint8_t tag, std::string_view* content, std::string_view* whole = nullptr);
  // The next element if it carries `tag`; *present says whether it did.
  bool ReadOptional(uint8_t tag, std::string_view* content, bool* present,
                    std::string_view* whole = nullptr);
  // Skips the next element if it carries `tag`.
  bool SkipOptional(uint8_t tag);

 private:
  ByteReader in_;
};

// The content of a DER INTEGER as a canonical value: false for an empty or
// non-minimal encoding. *negative is set from the sign bit.
bool CheckInteger(std::string_view content, bool* negative);
// A small non-negative INTEGER's value (up to 2^63 - 1).
bool ParseInt64(std::string_view content, int64_t* out);
// Dotted text of an OBJECT IDENTIFIER's content; false when malformed.
bool OidText(std::string_view content, std::string* out);
// A GeneralizedTime or UTCTime content ("...Z", fraction allowed for the
// generalized form) as whole seconds since 1970.
bool ParseTime(uint8_t tag, std::string_view content, int64_t* unix_seconds);

}  // namespace qo::crypto::der
