#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qo {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-12-21T05:48:09Z.
constexpr int64_t kUnix = 1797832089;

Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return Time(seconds(unix_seconds) + nanoseconds(nanos));
}

TEST(FormatRFC3339Test, TrimsTheFraction) {
  struct Case {
    Time t;
    int offset;
    std::string want;
  };
  const std::vector<Case> cases = {
      {At(kUnix), 0, "2026-12-21T05:48:09Z"},
      {At(kUnix, 123'000'000), 0, "2026-12-21T05:48:09.123Z"},
      {At(kUnix, 1), 0, "2026-12-21T05:48:09.000000001Z"},
      {At(kUnix, 100'000'000), 0, "2026-12-21T05:48:09.1Z"},
      {At(kUnix), 5 * 3600 + 30 * 60, "2026-12-21T11:18:09+05:30"},
      {At(kUnix), -8 * 3600, "2026-12-20T21:48:09-08:00"},
      // Seconds of an offset are dropped, as Go does.
      {At(kUnix), 17 * 60 + 30, "2026-12-21T06:05:39+00:17"},
      {At(kUnix), -30, "2026-12-21T05:47:39+00:00"},
      {At(0), 0, "1970-01-01T00:00:00Z"},
      {At(-1, 500'000'000), 0, "1969-12-31T23:59:59.5Z"},
      {At(951782400), 0, "2000-02-29T00:00:00Z"},
      {Time(nanoseconds(std::numeric_limits<int64_t>::min())), 0,
       "1677-09-21T00:12:43.145224192Z"},
      {Time(nanoseconds(std::numeric_limits<int64_t>::max())), 0,
       "2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.want);
  }
}

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FollowsTz) {
  // POSIX zone rules need no time zone database.
  setenv("TZ", "IST-5:30", 1);
  EXPECT_EQ(FormatRFC3339Local(At(kUnix, 250'000'000)),
            "2026-12-21T11:18:09.25+05:30");
  LocalTime local = ToLocal(At(kUnix, 7));
  EXPECT_EQ(local.year, 2026);
  EXPECT_EQ(local.month, 12);
  EXPECT_EQ(local.day, 21);
  EXPECT_EQ(local.hour, 11);
  EXPECT_EQ(local.minute, 18);
  EXPECT_EQ(local.second, 9);
  EXPECT_EQ(local.nanosecond, 7);
  EXPECT_EQ(local.weekday, 1);  // a Monday
  EXPECT_EQ(local.yearday, 354);
  EXPECT_EQ(local.utc_offset_seconds, 19800);

  setenv("TZ", "UTC0", 1);
  EXPECT_EQ(FormatRFC3339Local(At(kUnix)), "2026-12-21T05:48:09Z");

  // The offset of the instant, not of today: summer and winter differ.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  EXPECT_EQ(FormatRFC3339Local(At(1782000000)), "2026-06-20T20:00:00-04:00");
  EXPECT_EQ(FormatRFC3339Local(At(kUnix)), "2026-12-21T00:48:09-05:00");
  EXPECT_EQ(ToLocal(At(-1, 999'999'999)).nanosecond, 999'999'999);
}

TEST(ParseRFC3339Test, Accepts) {
  struct Case {
    std::string in;
    Time want;
  };
  const std::vector<Case> cases = {
      {"2026-12-21T05:48:09Z", At(kUnix)},
      {"2026-12-21T05:48:09.123Z", At(kUnix, 123'000'000)},
      {"2026-12-21T05:48:09.000000001Z", At(kUnix, 1)},
      {"2026-12-21T05:48:09,5Z", At(kUnix, 500'000'000)},
      // Digits past nanoseconds are dropped, not rounded.
      {"2026-12-21T05:48:09.1234567899Z", At(kUnix, 123'456'789)},
      {"2026-12-21T11:18:09+05:30", At(kUnix)},
      {"2026-12-20T21:48:09-08:00", At(kUnix)},
      {"2026-12-21T05:48:09+00:00", At(kUnix)},
      {"2026-12-21T05:48:09-00:00", At(kUnix)},
      {"2000-02-29T00:00:00Z", At(951782400)},
      {"1969-12-31T23:59:59.5Z", At(-1, 500'000'000)},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->time_since_epoch().count(), c.want.time_since_epoch().count())
        << c.in;
  }
}

TEST(ParseRFC3339Test, RefusesWithGoTexts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  const std::vector<Case> cases = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"26-12-21T05:48:09Z", R"(parsing time "26-12-21T05:48:09Z")" + as +
                                 R"("26-12-21T05:48:09Z" as "2006")"},
      {"2026/12/21T05:48:09Z", R"(parsing time "2026/12/21T05:48:09Z")" + as +
                                   R"("/12/21T05:48:09Z" as "-")"},
      {"2026-12-21 05:48:09Z", R"(parsing time "2026-12-21 05:48:09Z")" + as +
                                   R"(" 05:48:09Z" as "T")"},
      {"2026-12-21T5:48:09Z", R"(parsing time "2026-12-21T5:48:09Z")" + as +
                                  R"("5:48:09Z" as "15")"},
      {"2026-12-21T05:48:09", R"(parsing time "2026-12-21T05:48:09")" + as +
                                  R"("" as "Z07:00")"},
      {"2026-12-21T05:48:09.Z", R"(parsing time "2026-12-21T05:48:09.Z")" +
                                    as + R"(".Z" as "Z07:00")"},
      {"2026-12-21T05:48:09z", R"(parsing time "2026-12-21T05:48:09z")" + as +
                                   R"("z" as "Z07:00")"},
      {"2026-12-21T05:48:09+0530", R"(parsing time "2026-12-21T05:48:09+0530")" +
                                       as + R"("+0530" as "Z07:00")"},
      {"2026-12-21T05:48:09Zjunk",
       R"(parsing time "2026-12-21T05:48:09Zjunk": extra text: "junk")"},
      {"2026-13-21T05:48:09Z",
       R"(parsing time "2026-13-21T05:48:09Z": month out of range)"},
      {"2026-00-21T05:48:09Z",
       R"(parsing time "2026-00-21T05:48:09Z": month out of range)"},
      {"2025-02-29T05:48:09Z",
       R"(parsing time "2025-02-29T05:48:09Z": day out of range)"},
      {"2026-04-31T05:48:09Z",
       R"(parsing time "2026-04-31T05:48:09Z": day out of range)"},
      {"2026-12-00T05:48:09Z",
       R"(parsing time "2026-12-00T05:48:09Z": day out of range)"},
      {"2026-12-21T24:00:00Z",
       R"(parsing time "2026-12-21T24:00:00Z": hour out of range)"},
      {"2026-12-21T05:60:09Z",
       R"(parsing time "2026-12-21T05:60:09Z": minute out of range)"},
      {"2026-12-21T05:48:60Z",
       R"(parsing time "2026-12-21T05:48:60Z": second out of range)"},
      {"2026-12-21T05:48:09+25:00",
       R"(parsing time "2026-12-21T05:48:09+25:00": time zone offset hour out of range)"},
      {"3000-01-01T00:00:00Z",
       R"(parsing time "3000-01-01T00:00:00Z": time out of range)"},
      {"2026-12-21T05:48:09\xff",
       R"(parsing time "2026-12-21T05:48:09\xff")" + as +
           R"("\xff" as "Z07:00")"},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ParseRFC3339Test, ReadsBackWhatFormatWrites) {
  for (int64_t ns : {int64_t{0}, int64_t{-1}, int64_t{1'797'832'089'123'456'789},
                     std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max()}) {
    for (int offset : {0, 3600, -34200}) {
      std::string text = FormatRFC3339(Time(nanoseconds(ns)), offset);
      Result<Time> back = ParseRFC3339(text);
      ASSERT_TRUE(back.has_value()) << text << ": " << back.error().Text();
      EXPECT_EQ(back->time_since_epoch().count(), ns) << text;
    }
  }
}


// A protobuf Timestamp spans the years 1 to 9999, past what Time holds;
// anything outside that range is absent, never a wrapped date.
TEST(FormatUnixRFC3339Test, SpansTheTimestampRange) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1, 500'000'000, "1970-01-01T00:00:01.5Z"},
      {10'000'000'000, 0, "2286-11-20T17:46:40Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300800, 0, std::nullopt},
      {-62135596801, 0, std::nullopt},
      {0, -1, std::nullopt},
      {0, 1'000'000'000, std::nullopt},
      {std::numeric_limits<int64_t>::max(), 0, std::nullopt},
      {std::numeric_limits<int64_t>::min(), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatUnixRFC3339(c.seconds, c.nanos), c.want)
        << c.seconds << " " << c.nanos;
  }
}

TEST(TimeOfUnixTest, RefusesWhatTimeCannotHold) {
  EXPECT_EQ(TimeOfUnix(1, 500'000'000), At(1, 500'000'000));
  EXPECT_EQ(TimeOfUnix(-1, 0), At(-1));
  EXPECT_EQ(TimeOfUnix(10'000'000'000, 0), std::nullopt);  // past 2262
  EXPECT_EQ(TimeOfUnix(-62135596800, 0), std::nullopt);    // before 1677
  EXPECT_EQ(TimeOfUnix(0, -1), std::nullopt);
}

}  // namespace
}  // namespace qo
