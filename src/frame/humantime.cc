#include "frame/humantime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/timefmt.h"

namespace qo::humantime {
namespace {

constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr",
                                                 "May", "Jun", "Jul", "Aug",
                                                 "Sep", "Oct", "Nov", "Dec"};

// The number of the calendar day, to compare days across months and years.
int64_t DayNumber(const LocalTime& t) {
  using namespace std::chrono;
  sys_days day{year{t.year} / month{static_cast<unsigned>(t.month)} /
               static_cast<unsigned>(t.day)};
  return day.time_since_epoch().count();
}

// 9:05 PM
std::string Clock(const LocalTime& t) {
  int hour = t.hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{}:{:02d} {}", hour, t.minute, t.hour < 12 ? "AM" : "PM");
}

std::string Worded(const LocalTime& local_now, const LocalTime& local_t) {
  std::string clock = Clock(local_t);
  int64_t days = DayNumber(local_t) - DayNumber(local_now);
  if (days == 0) return clock;
  if (days == 1) return "tomorrow at " + clock;
  if (days == -1) return "yesterday at " + clock;
  const char* month = kMonths[std::clamp(local_t.month, 1, 12) - 1];
  if (local_t.year == local_now.year) {
    return fmt::format("{} {} at {}", month, local_t.day, clock);
  }
  return fmt::format("{} {}, {:04d} at {}", month, local_t.day, local_t.year,
                     clock);
}

}  // namespace

std::string Local(Time now, Time t) { return Worded(ToLocal(now), ToLocal(t)); }

std::string Local(Time now, int64_t unix_seconds) {
  return Worded(ToLocal(now), ToLocalUnix(unix_seconds));
}

std::string At(Time now, int64_t unix_seconds) {
  std::string local = Local(now, unix_seconds);
  if (!local.empty() && local[0] >= '0' && local[0] <= '9') {
    return "at " + local;
  }
  return local;
}

std::string At(Time now, Time t) {
  std::string local = Local(now, t);
  if (!local.empty() && local[0] >= '0' && local[0] <= '9') {
    return "at " + local;
  }
  return local;
}

}  // namespace qo::humantime
