#include "vaultuse/windows.h"

#include <algorithm>
#include <chrono>

#include "base/duration.h"
#include "base/strings.h"

namespace qo::vaultuse {
namespace {

using std::chrono::floor;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kExpiryForms =
    "want never, a duration such as 17520h, or a date such as 2028-01-31";
constexpr int64_t kMaxExpiry = 4294967295;

bool Digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A date written 2028-01-31, as midnight UTC.
std::optional<Time> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' ||
      !Digits(text.substr(0, 4)) || !Digits(text.substr(5, 2)) ||
      !Digits(text.substr(8, 2))) {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::chrono::year_month_day date{
      std::chrono::year(number(0, 4)),
      std::chrono::month(static_cast<unsigned>(number(5, 2))),
      std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!date.ok()) return std::nullopt;
  return Time(std::chrono::sys_days(date));
}

}  // namespace

Result<std::optional<google::protobuf::Duration>> Span(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto d = ParseDuration(text);
  if (!d || *d < minutes(1) || *d > minutes(60) || *d % minutes(1) != Duration(0)) {
    return Failf("--span {}: want whole minutes from 1m to 1h", Quote(text));
  }
  google::protobuf::Duration span;
  span.set_seconds(floor<seconds>(*d).count());
  return span;
}

Window MintCertWindow(Time now, Duration validity) {
  return Window{.start = now - minutes(5), .end = now + validity};
}

Result<Window> PrincipalCertWindow(Time now, Duration d) {
  if (d <= Duration(0)) {
    return Fail(Error::Rpc(Code::kInvalidArgument, "a certificate needs a duration"));
  }
  Duration half = floor<seconds>(d / 2);
  Time start = floor<seconds>(now) - std::min<Duration>(seconds(60), half);
  return Window{.start = start, .end = start + d};
}

Result<uint32_t> ExpiryTime(std::string_view text, Time now) {
  if (text.empty()) return Failf("--expires is required: {}", kExpiryForms);
  if (text == "never") return 0;
  Time at;
  if (auto date = ParseDate(text)) {
    at = *date;
  } else {
    auto d = ParseDuration(text);
    if (!d || *d <= Duration(0)) {
      return Failf("--expires {}: {}", Quote(text), kExpiryForms);
    }
    // A duration past what an instant holds is far beyond 2106 anyway.
    if (*d > Time::max() - now) {
      return Failf("--expires {}: want a time after now and before 2106",
                   Quote(text));
    }
    at = now + *d;
  }
  int64_t unix = floor<seconds>(at.time_since_epoch()).count();
  if (at <= now || unix > kMaxExpiry) {
    return Failf("--expires {}: want a time after now and before 2106",
                 Quote(text));
  }
  return static_cast<uint32_t>(unix);
}

google::protobuf::Timestamp ToTimestamp(Time t) {
  auto secs = floor<seconds>(t.time_since_epoch());
  google::protobuf::Timestamp out;
  out.set_seconds(secs.count());
  out.set_nanos(static_cast<int32_t>((t.time_since_epoch() - secs).count()));
  return out;
}

}  // namespace qo::vaultuse
