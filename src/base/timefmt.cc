#include "base/timefmt.h"

#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace qo {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
// The earliest instant, as whole seconds (rounded down) and nanoseconds.
constexpr int64_t kMinSeconds =
    std::numeric_limits<int64_t>::min() / 1'000'000'000 - 1;
constexpr int64_t kMinNanos =
    std::numeric_limits<int64_t>::min() % 1'000'000'000 + 1'000'000'000;

void AppendInt(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += digits[--n];
}

// The time package's quoting of its error texts: bytes outside printable
// ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
  }
  out += '"';
  return out;
}

// Whole seconds since the epoch (rounded down) and the nanoseconds past
// them, without the overflow of converting the earliest instants to seconds
// and back.
std::pair<int64_t, int64_t> Split(Time t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, rem};
}

bool IsLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// A parser that follows Go's time.Parse with the RFC 3339 layout, its error
// texts included, and stricter in one place only: the hour takes two digits.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Parse() {
    std::optional<Error> err;
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int64_t nsec = 0;
    int offset = 0;
    if (!Number(4, "2006", &year) || !Literal("-") ||
        !Field(2, "01", 1, 12, "month", &month) || !Literal("-") ||
        !Field(2, "02", 0, 99, "day", &day) || !Literal("T") ||
        !Field(2, "15", 0, 23, "hour", &hour) || !Literal(":") ||
        !Field(2, "04", 0, 59, "minute", &minute) || !Literal(":") ||
        !Field(2, "05", 0, 59, "second", &second) || !Fraction(&nsec) ||
        !Zone(&offset)) {
      return Fail(*error_);
    }
    if (!rest_.empty()) {
      return Fail(Error::New("parsing time " + TimeQuote(text_) +
                             ": extra text: " + TimeQuote(rest_)));
    }
    if (day < 1 || day > DaysIn(month, year)) {
      return Fail(Error::New("parsing time " + TimeQuote(text_) +
                             ": day out of range"));
    }
    auto date = std::chrono::year_month_day(
        std::chrono::year(static_cast<int>(year)),
        std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day)));
    int64_t secs =
        std::chrono::sys_days(date).time_since_epoch().count() * 86400 +
        hour * 3600 + minute * 60 + second - offset;
    // The instant must fit in 64 bits of nanoseconds.
    int64_t ns;
    if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, nsec, &ns)) {
      // The earliest instants are only reachable from below a whole second.
      if (secs != kMinSeconds || nsec < kMinNanos) {
        return Fail(Error::New("parsing time " + TimeQuote(text_) +
                               ": time out of range"));
      }
      ns = std::numeric_limits<int64_t>::min() + (nsec - kMinNanos);
    }
    return Time(nanoseconds(ns));
  }

 private:
  bool Bad(std::string_view value_elem, std::string_view layout_elem) {
    error_ = Error::New("parsing time " + TimeQuote(text_) + " as " +
                        TimeQuote(kLayout) + ": cannot parse " +
                        TimeQuote(value_elem) + " as " +
                        TimeQuote(layout_elem));
    return false;
  }
  bool OutOfRange(std::string_view what) {
    error_ = Error::New("parsing time " + TimeQuote(text_) + ": " +
                        std::string(what) + " out of range");
    return false;
  }

  // Exactly `width` digits.
  bool Number(size_t width, std::string_view elem, int64_t* out) {
    if (rest_.size() < width) return Bad(rest_, elem);
    int64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return Bad(rest_, elem);
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    *out = value;
    return true;
  }
  bool Field(size_t width, std::string_view elem, int min, int max,
             std::string_view what, int* out) {
    int64_t value;
    if (!Number(width, elem, &value)) return false;
    if (value < min || value > max) return OutOfRange(what);
    *out = static_cast<int>(value);
    return true;
  }
  bool Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return Bad(rest_, lit);
    rest_.remove_prefix(lit.size());
    return true;
  }
  // An optional fraction of a second after "." or ","; digits past the
  // ninth are dropped.
  bool Fraction(int64_t* nsec) {
    *nsec = 0;
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') ||
        rest_[1] < '0' || rest_[1] > '9') {
      return true;
    }
    size_t n = 1;
    int digits = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      if (digits < 9) {
        *nsec = *nsec * 10 + (rest_[n] - '0');
        ++digits;
      }
      ++n;
    }
    for (; digits < 9; ++digits) *nsec *= 10;
    rest_.remove_prefix(n);
    return true;
  }
  // "Z" or ±hh:mm. As Go, offsets of 24 hours or 60 minutes are taken.
  bool Zone(int* offset) {
    *offset = 0;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      return true;
    }
    std::string_view zone = rest_;
    const auto two = [](std::string_view s) -> std::optional<int> {
      if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') {
        return std::nullopt;
      }
      return (s[0] - '0') * 10 + (s[1] - '0');
    };
    if (zone.size() < 6 || zone[3] != ':') return Bad(zone, "Z07:00");
    std::optional<int> hr = two(zone.substr(1, 2));
    std::optional<int> mm = two(zone.substr(4, 2));
    if (!hr || !mm || (zone[0] != '+' && zone[0] != '-')) {
      return Bad(zone, "Z07:00");
    }
    if (*hr > 24) return OutOfRange("time zone offset hour");
    if (*mm > 60) return OutOfRange("time zone offset minute");
    *offset = (*hr * 60 + *mm) * 60;
    if (zone[0] == '-') *offset = -*offset;
    rest_.remove_prefix(6);
    return true;
  }

  std::string_view text_;
  std::string_view rest_;
  std::optional<Error> error_;
};

std::string FormatSeconds(int64_t unix_seconds, int64_t nsec,
                          int utc_offset_seconds) {
  // In whole seconds, where adding the offset cannot overflow.
  const auto local =
      std::chrono::sys_seconds(seconds(unix_seconds + utc_offset_seconds));
  const auto day = floor<days>(local);
  const std::chrono::year_month_day date(day);
  const int64_t secs = (local - day).count();  // 0..86399

  std::string out;
  out.reserve(35);
  AppendInt(out, static_cast<int>(date.year()), 4);
  out += '-';
  AppendInt(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  AppendInt(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  AppendInt(out, secs / 3600, 2);
  out += ':';
  AppendInt(out, secs / 60 % 60, 2);
  out += ':';
  AppendInt(out, secs % 60, 2);
  if (nsec != 0) {
    std::string frac;
    AppendInt(frac, nsec, 9);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (utc_offset_seconds == 0) {
    out += 'Z';
    return out;
  }
  // As Go: whole minutes, the seconds of an offset dropped.
  int zone = utc_offset_seconds / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  out += ':';
  AppendInt(out, zone % 60, 2);
  return out;
}

}  // namespace

bool TimestampInRange(int64_t seconds, int64_t nanos) {
  return seconds >= kTimestampMinSeconds && seconds <= kTimestampMaxSeconds &&
         nanos >= 0 && nanos <= 999'999'999;
}

std::optional<std::string> FormatUnixRFC3339(int64_t seconds, int64_t nanos) {
  if (!TimestampInRange(seconds, nanos)) return std::nullopt;
  return FormatSeconds(seconds, nanos, 0);
}

std::optional<Time> TimeOfUnix(int64_t seconds, int64_t nanos) {
  if (!TimestampInRange(seconds, nanos)) return std::nullopt;
  // Time counts int64 nanoseconds: about 1677-09-21 to 2262-04-11.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds >= kLimit || seconds <= -kLimit) return std::nullopt;
  return Time(std::chrono::nanoseconds(seconds * 1'000'000'000 + nanos));
}

std::string FormatRFC3339(Time t, int utc_offset_seconds) {
  const auto [unix_seconds, nsec] = Split(t);
  return FormatSeconds(unix_seconds, nsec, utc_offset_seconds);
}

std::string FormatRFC3339Local(Time t) {
  return FormatRFC3339(t, ToLocal(t).utc_offset_seconds);
}

Result<Time> ParseRFC3339(std::string_view text) {
  return Rfc3339Parser(text).Parse();
}

LocalTime ToLocal(Time t) {
  const auto [unix_seconds, nsec] = Split(t);
  return ToLocalUnix(unix_seconds, nsec);
}

LocalTime ToLocalUnix(int64_t unix_seconds, int64_t nsec) {
  const time_t when = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  // localtime_r need not read TZ again; tzset makes a changed TZ count.
  tzset();
  if (localtime_r(&when, &tm) == nullptr) gmtime_r(&when, &tm);
  LocalTime local;
  local.year = tm.tm_year + 1900;
  local.month = tm.tm_mon + 1;
  local.day = tm.tm_mday;
  local.hour = tm.tm_hour;
  local.minute = tm.tm_min;
  local.second = tm.tm_sec;
  local.nanosecond = static_cast<int>(nsec);
  local.weekday = tm.tm_wday;
  local.yearday = tm.tm_yday;
  local.utc_offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return local;
}

}  // namespace qo
