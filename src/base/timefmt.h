// Instants as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace qo {

// RFC 3339 with the fraction of a second trimmed of trailing zeros (none when
// zero), as Go's time.RFC3339Nano: "2026-12-21T05:48:09.123Z". The offset is
// written "Z" when it is zero, else "+hh:mm" or "-hh:mm".
std::string FormatRFC3339(Time t, int utc_offset_seconds = 0);
// The same in the process's local time zone (its offset at that instant).
std::string FormatRFC3339Local(Time t);
// Parses RFC 3339 with an optional fraction ("." or ",", digits past the
// ninth dropped) and "Z" or an offset, as Go's time.Parse(time.RFC3339, ...)
// does and with its error texts ("parsing time "x": month out of range"),
// except that the hour must have two digits. Instants outside what Time
// holds (about 1678 to 2262) are refused.
Result<Time> ParseRFC3339(std::string_view text);

// Instants the service sends as a protobuf Timestamp (Unix seconds and
// nanoseconds) span the years 1 to 9999, beyond what Time holds; they are
// read in seconds. A Timestamp outside that range counts as absent.
inline constexpr int64_t kTimestampMinSeconds = -62135596800;  // 0001-01-01
inline constexpr int64_t kTimestampMaxSeconds = 253402300799;  // 9999-12-31
bool TimestampInRange(int64_t seconds, int64_t nanos);
// RFC 3339 in UTC as FormatRFC3339 writes it; nullopt outside the range.
std::optional<std::string> FormatUnixRFC3339(int64_t seconds, int64_t nanos);
// The instant as a Time; nullopt outside the range or beyond what Time
// holds.
std::optional<Time> TimeOfUnix(int64_t seconds, int64_t nanos);

// The broken-down local time of an instant (time zone of the process, TZ).
struct LocalTime {
  int year, month, day;  // month 1..12
  int hour, minute, second;
  int nanosecond;
  int weekday;          // 0 = Sunday
  int yearday;          // 0..365
  int utc_offset_seconds;
};
LocalTime ToLocal(Time t);
LocalTime ToLocalUnix(int64_t unix_seconds, int64_t nanos = 0);

}  // namespace qo
