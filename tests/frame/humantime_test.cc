#include "frame/humantime.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace qo::humantime {
namespace {

using namespace std::chrono;

// Sets TZ for the test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// An instant given as UTC wall time.
Time Utc(int y, unsigned m, unsigned d, int h, int min) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

struct Case {
  const char* name;
  Time now;
  Time t;
  std::string local;
  std::string at;
};

void Check(const Case& c) {
  EXPECT_EQ(Local(c.now, c.t), c.local) << c.name;
  EXPECT_EQ(At(c.now, c.t), c.at) << c.name;
}

TEST(HumanTimeTest, Utc) {
  ScopedTZ tz("UTC0");
  const Time now = Utc(2026, 3, 7, 14, 0);
  for (const Case& c : {
           Case{"SameDay", now, Utc(2026, 3, 7, 21, 5), "9:05 PM",
                "at 9:05 PM"},
           Case{"Midnight", now, Utc(2026, 3, 7, 0, 0), "12:00 AM",
                "at 12:00 AM"},
           Case{"Noon", now, Utc(2026, 3, 7, 12, 0), "12:00 PM", "at 12:00 PM"},
           Case{"BeforeNoon", now, Utc(2026, 3, 7, 11, 59), "11:59 AM",
                "at 11:59 AM"},
           Case{"LastMinute", now, Utc(2026, 3, 7, 23, 59), "11:59 PM",
                "at 11:59 PM"},
           Case{"Tomorrow", now, Utc(2026, 3, 8, 9, 5), "tomorrow at 9:05 AM",
                "tomorrow at 9:05 AM"},
           Case{"Yesterday", now, Utc(2026, 3, 6, 21, 5),
                "yesterday at 9:05 PM", "yesterday at 9:05 PM"},
           Case{"SameYear", now, Utc(2026, 11, 23, 21, 5), "Nov 23 at 9:05 PM",
                "Nov 23 at 9:05 PM"},
           Case{"TwoDaysAgo", now, Utc(2026, 3, 5, 8, 0), "Mar 5 at 8:00 AM",
                "Mar 5 at 8:00 AM"},
           Case{"OtherYear", now, Utc(2027, 3, 7, 21, 5),
                "Mar 7, 2027 at 9:05 PM", "Mar 7, 2027 at 9:05 PM"},
           Case{"TomorrowAcrossNewYear", Utc(2026, 12, 31, 23, 30),
                Utc(2027, 1, 1, 0, 15), "tomorrow at 12:15 AM",
                "tomorrow at 12:15 AM"},
           Case{"YesterdayAcrossNewYear", Utc(2027, 1, 1, 0, 15),
                Utc(2026, 12, 31, 23, 30), "yesterday at 11:30 PM",
                "yesterday at 11:30 PM"},
           Case{"TomorrowAcrossMonthEnd", Utc(2028, 2, 28, 12, 0),
                Utc(2028, 2, 29, 12, 0), "tomorrow at 12:00 PM",
                "tomorrow at 12:00 PM"},
           Case{"SameDateNextYearIsNotTomorrow", Utc(2026, 12, 31, 12, 0),
                Utc(2027, 12, 31, 12, 0), "Dec 31, 2027 at 12:00 PM",
                "Dec 31, 2027 at 12:00 PM"},
       }) {
    Check(c);
  }
}

// The day and the clock are those of the local time zone, not of UTC.
TEST(HumanTimeTest, NewYork) {
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  for (const Case& c : {
           // 03:00 UTC on Mar 8 is still Mar 7 in New York (EST, -5).
           Case{"SameLocalDay", Utc(2026, 3, 7, 15, 0), Utc(2026, 3, 8, 3, 0),
                "10:00 PM", "at 10:00 PM"},
           // 23:30 Dec 31 to 00:15 Jan 1, local time.
           Case{"TomorrowAcrossNewYear", Utc(2027, 1, 1, 4, 30),
                Utc(2027, 1, 1, 5, 15), "tomorrow at 12:15 AM",
                "tomorrow at 12:15 AM"},
           // Same UTC day, but the local day before.
           Case{"YesterdayLocally", Utc(2026, 6, 10, 12, 0),
                Utc(2026, 6, 10, 2, 0), "yesterday at 10:00 PM",
                "yesterday at 10:00 PM"},
           // 04:59 UTC on Jan 1 2027 is 11:59 PM Dec 31 2026 in New York.
           Case{"OtherYearLocally", Utc(2027, 1, 5, 12, 0),
                Utc(2027, 1, 1, 4, 59), "Dec 31, 2026 at 11:59 PM",
                "Dec 31, 2026 at 11:59 PM"},
           // Summer time (EDT, -4).
           Case{"SummerTime", Utc(2026, 7, 4, 12, 0), Utc(2026, 7, 4, 16, 5),
                "12:05 PM", "at 12:05 PM"},
       }) {
    Check(c);
  }
}


TEST(HumanTimeTest, UnixSecondsPastWhatTimeHolds) {
  ScopedTZ tz("UTC0");
  const Time now(std::chrono::seconds(1797832089));  // 2026-12-21
  EXPECT_EQ(At(now, int64_t{10'000'000'000}), "Nov 20, 2286 at 5:46 PM");
  EXPECT_EQ(At(now, int64_t{1797832089}), "at 5:48 AM");
  EXPECT_EQ(Local(now, int64_t{1577977445}), "Jan 2, 2020 at 3:04 PM");
}

}  // namespace
}  // namespace qo::humantime
