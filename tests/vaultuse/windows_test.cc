#include "vaultuse/windows.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/hex.h"

namespace qo::vaultuse {
namespace {

using namespace std::chrono_literals;

Time At(int64_t seconds, int64_t nanos = 0) {
  return Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

TEST(Span, WholeMinutesFromOneToSixty) {
  struct Case {
    const char* text;
    const char* wire;  // hex of the span as field 4 of a request base
  };
  const Case accepted[] = {{"1m", "2202083c"}, {"60m", "220308901c"},
                           {"1h", "220308901c"}, {"5m", "220308ac02"}};
  for (const Case& c : accepted) {
    auto span = Span(c.text);
    ASSERT_TRUE(span) << c.text;
    ASSERT_TRUE(span->has_value());
    EXPECT_EQ((*span)->nanos(), 0);
    std::string body = (*span)->SerializeAsString();
    std::string field = std::string("\x22", 1) + static_cast<char>(body.size()) + body;
    EXPECT_EQ(HexEncode(field), c.wire) << c.text;
  }
  EXPECT_FALSE(Span("")->has_value());
  for (const char* refused : {"90s", "59s", "0", "-1m", "61m", "1m30s", "5",
                              "1d", " 1m", "60m0.5s"}) {
    auto span = Span(refused);
    ASSERT_FALSE(span) << refused;
    EXPECT_EQ(span.error().Text(),
              fmt::format("--span \"{}\": want whole minutes from 1m to 1h",
                          refused));
  }
}

TEST(MintCertWindow, FiveMinutesBackFractionsKept) {
  Window w = MintCertWindow(At(1700000000, 250000000), 8h);
  EXPECT_EQ(w.start, At(1699999700, 250000000));
  EXPECT_EQ(w.end, At(1700028800, 250000000));
  auto start = ToTimestamp(w.start);
  EXPECT_EQ(start.seconds(), 1699999700);
  EXPECT_EQ(start.nanos(), 250000000);
}

TEST(PrincipalCertWindow, BackByHalfUpToAMinute) {
  const Time now = At(1700000000, 750000000);
  const Time whole = At(1700000000);
  struct Case {
    Duration d;
    Duration back;
  };
  const Case cases[] = {{8h, 60s},  {90s, 45s}, {121s, 60s},
                        {119s, 59s}, {1s, 0s},  {1500ms, 0s}};
  for (const Case& c : cases) {
    auto w = PrincipalCertWindow(now, c.d);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->start, whole - c.back) << c.d.count();
    EXPECT_EQ(w->end, w->start + c.d) << c.d.count();
  }
  for (Duration d : {Duration(0), Duration(-1s)}) {
    auto w = PrincipalCertWindow(now, d);
    ASSERT_FALSE(w);
    EXPECT_EQ(CodeOf(w.error()), Code::kInvalidArgument);
    EXPECT_EQ(w.error().RpcMessage(), "a certificate needs a duration");
  }
}

TEST(ExpiryTime, NeverDatesAndDurations) {
  const Time now = At(1767000000);  // late 2025
  EXPECT_EQ(*ExpiryTime("never", now), 0u);
  EXPECT_EQ(*ExpiryTime("2028-01-31", now), 1832889600u);
  EXPECT_EQ(*ExpiryTime("2106-02-07", now), 4294944000u);
  EXPECT_EQ(*ExpiryTime("17520h", now), 1767000000u + 17520u * 3600u);
  EXPECT_EQ(*ExpiryTime("1.5s", At(1767000000, 750000000)), 1767000002u);

  const std::string later = "want a time after now and before 2106";
  const std::string forms =
      "want never, a duration such as 17520h, or a date such as 2028-01-31";
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {"", "--expires is required: " + forms},
      {"2106-02-08", "--expires \"2106-02-08\": " + later},
      {"2020-01-01", "--expires \"2020-01-01\": " + later},
      {"2027-02-30", "--expires \"2027-02-30\": " + forms},
      {"0", "--expires \"0\": " + forms},
      {"-1h", "--expires \"-1h\": " + forms},
      {"Never", "--expires \"Never\": " + forms},
      {"800000h", "--expires \"800000h\": " + later},
      {"2562047h", "--expires \"2562047h\": " + later},
  };
  for (const Case& c : cases) {
    auto e = ExpiryTime(c.text, now);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace qo::vaultuse
