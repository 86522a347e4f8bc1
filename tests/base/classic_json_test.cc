#include "base/classic_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/support/classic_sample.h"
#include "base/timefmt.h"

namespace qo::classicjson {
namespace {

using ::testing::HasSubstr;

struct Inner {
  int64_t n = 0;
  static constexpr auto ClassicFields() {
    return std::tuple{Field("N", &Inner::n)};
  }
  bool operator==(const Inner&) const = default;
};

using Sample = qo::testing::ClassicSample;

struct Wide {
  bool flag = false;
  uint8_t small = 0;
  int32_t mid = 0;
  double real = 0;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  static constexpr auto ClassicFields() {
    return std::tuple{Field("Flag", &Wide::flag), Field("Small", &Wide::small),
                      Field("Mid", &Wide::mid), Field("Real", &Wide::real),
                      Field("Inner", &Wide::inner),
                      Field("Inners", &Wide::inners)};
  }
  bool operator==(const Wide&) const = default;
};

Sample TheSample() { return qo::testing::TheClassicSample(); }
constexpr std::string_view kSampleText = qo::testing::kClassicSampleText;

TEST(ClassicJSON, WritesMembersInFieldOrderAndSortedMaps) {
  EXPECT_EQ(*Marshal(TheSample()), kSampleText);
}

TEST(ClassicJSON, WholeSecondsHaveNoFraction) {
  Sample s;
  s.at = *ParseRFC3339("2025-01-02T03:04:05Z");
  EXPECT_THAT(*Marshal(s), HasSubstr(R"("At":"2025-01-02T03:04:05Z")"));
  EXPECT_THAT(*Marshal(s), HasSubstr(R"("Blob":null)"));
  EXPECT_THAT(*Marshal(s), HasSubstr(R"("Tags":null)"));
}

TEST(ClassicJSON, ReadsNamesWithoutRegardToCaseAndIgnoresUnknownMembers) {
  Sample read;
  ASSERT_TRUE(Unmarshal(
      R"({"name":"a\u003cb","BLOB":"AAE=","at":"2025-01-02T03:04:05.5Z",)"
      R"("span":1500000000,"tags":{"b":2,"a":1},"list":null,"extra":[1,{}]})",
      read));
  EXPECT_EQ(read, TheSample());
}

TEST(ClassicJSON, AnExactNameWinsOverAFoldedOne) {
  Sample read;
  ASSERT_TRUE(Unmarshal(R"({"name":"folded","Name":"exact"})", read));
  EXPECT_EQ(read.name, "exact");
}

TEST(ClassicJSON, RoundTripsNestedAndNumericMembers) {
  Wide w;
  w.flag = true;
  w.small = 255;
  w.mid = -7;
  w.real = 0.25;
  w.inner = Inner{3};
  w.inners = {Inner{1}, Inner{2}};
  auto text = Marshal(w);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"Flag":true,"Small":255,"Mid":-7,"Real":0.25,"Inner":{"N":3},)"
            R"("Inners":[{"N":1},{"N":2}]})");
  Wide back;
  ASSERT_TRUE(Unmarshal(*text, back));
  EXPECT_EQ(back, w);
}

TEST(ClassicJSON, NullLeavesScalarsAndEmptiesLists) {
  Wide w;
  w.mid = 9;
  w.inners = {Inner{1}};
  ASSERT_TRUE(Unmarshal(R"({"Mid":null,"Inners":null})", w));
  EXPECT_EQ(w.mid, 9);
  EXPECT_TRUE(w.inners.empty());
}

TEST(ClassicJSON, RefusesMembersOfTheWrongType) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"Name":5})", "cannot unmarshal number into value.Name of type string"},
      {R"({"Blob":[0,1]})", "cannot unmarshal array into value.Blob of type bytes"},
      {R"({"Blob":"AAE"})", "decoding value.Blob: illegal base64"},
      {R"({"At":12})", "cannot unmarshal number into value.At of type time"},
      {R"({"At":"yesterday"})", "parsing time"},
      {R"({"Span":1.5})", "cannot unmarshal number into value.Span of type duration"},
      {R"({"Span":"1s"})", "cannot unmarshal string into value.Span of type duration"},
      {R"({"Tags":{"a":"x"}})", "cannot unmarshal string into value.Tags.a of type integer"},
      {R"({"Tags":[1]})", "cannot unmarshal array into value.Tags of type map"},
      {R"({"List":"x"})", "cannot unmarshal string into value.List of type list"},
      {R"([1])", "cannot unmarshal array into value of type object"},
      {R"({"Name":"x"} x)", "invalid JSON:"},
      {R"({"Name":)", "invalid JSON:"},
  };
  for (const Case& c : cases) {
    Sample s = TheSample();
    auto status = Unmarshal(c.text, s);
    ASSERT_FALSE(status) << c.text;
    EXPECT_THAT(status.error().Text(), HasSubstr(c.want)) << c.text;
    EXPECT_EQ(s, TheSample()) << "a failed decoding changed the value";
  }
  const Case wide[] = {
      {R"({"Small":256})", "value.Small of type unsigned integer"},
      {R"({"Small":-1})", "value.Small of type unsigned integer"},
      {R"({"Mid":2147483648})", "value.Mid of type integer"},
      {R"({"Flag":"true"})", "value.Flag of type bool"},
      {R"({"Inners":[{"N":"1"}]})", "value.Inners[0].N of type integer"},
  };
  for (const Case& c : wide) {
    Wide w;
    auto status = Unmarshal(c.text, w);
    ASSERT_FALSE(status) << c.text;
    EXPECT_THAT(status.error().Text(), HasSubstr(c.want)) << c.text;
  }
}

}  // namespace
}  // namespace qo::classicjson
