#include "connectedapp/fields.h"

#include <gtest/gtest.h>

#include "connectedapp/support/params.h"

namespace qo::connectedapp {
namespace {

using qo::testing::ArgsOf;
using qo::testing::CodeOf;
using qo::testing::FromText;
using qo::testing::Repeat;
using qo::testing::TextOf;

std::string Choices(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "values: \"c" + std::to_string(i) + "\" ";
  return out;
}

std::string Dur(int64_t seconds, int32_t nanos = 0) {
  return "{ seconds: " + std::to_string(seconds) +
         " nanos: " + std::to_string(nanos) + " }";
}

TEST(FieldsTest, BytesCharactersAndDurations) {
  struct Case {
    std::string field;
    std::string code;  // of the cause under "connected_app_reason_field"
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"string_field { fixed { value: \"" + Repeat("a", 1024) + "\" } }", "", {}, ""},
      {"string_field { fixed { value: \"" + Repeat("a", 1025) + "\" } }",
       "connected_app_reason_value_too_long", {"1024"}, ""},
      {"string_field { fixed {} }", "connected_app_reason_value_empty", {}, ""},
      {"string_field { fixed { value: \"a\\tb\" } }",
       "connected_app_reason_value_not_plain", {}, ""},
      {"string_field { derived_text { value: \"t\" } }", "", {}, ""},
      {"string_field { modifiable {} }", "connected_app_reason_needs_constraint", {}, ""},
      {"string_field { modifiable { choices { " + Choices(33) + "} } }",
       "connected_app_reason_choices_count", {"32"}, ""},
      // 33 choices, each also empty: the count is checked before any is read.
      {"string_field { modifiable { choices { " + Repeat("values: \"\" ", 33) +
           "} } }",
       "connected_app_reason_choices_count", {"32"}, ""},
      {"string_field { modifiable { choices { values: \"a\" values: \"a\" } } }",
       "connected_app_reason_choice_twice", {"\"a\""}, ""},
      {"string_field { modifiable { choices { values: \"a\" } default_value { value: \"b\" } } }",
       "connected_app_reason_not_allowed", {"\"b\""}, ""},
      {"string_field { modifiable { affix { max_length: 10 } } }", "", {}, ""},
      {"string_field { modifiable { affix {} } }", "connected_app_reason_affix_empty", {}, ""},
      {"string_field { modifiable { affix { prefix: \"ab\" suffix: \"cd\" max_length: 3 } } }",
       "connected_app_reason_affix_no_room", {"3"}, ""},
      {"string_field { modifiable { affix { prefix: \"ab\" suffix: \"cd\" max_length: 4 } } }",
       "", {}, ""},
      {"string_field { modifiable { affix { max_length: 1025 } } }",
       "connected_app_reason_affix_too_long", {"1024"}, ""},
      {"string_field { modifiable { affix { prefix: \"a\\n\" } } }",
       "connected_app_reason_affix_not_plain", {}, ""},
      {"string_field { modifiable { affix { prefix: \"ab\" suffix: \"bc\" } "
       "default_value { value: \"abc\" } } }",
       "connected_app_reason_affix_mismatch", {"\"abc\""}, ""},
      {"string_field { modifiable { affix { prefix: \"ab\" suffix: \"cd\" } "
       "default_value { value: \"abxcd\" } } }",
       "", {}, ""},
      {"string_field { modifiable { affix { prefix: \"ab\" max_length: 3 } "
       "default_value { value: \"abcd\" } } }",
       "connected_app_reason_over_bytes", {"\"abcd\"", "3"}, ""},
      {"string_field { requester {} }", "connected_app_reason_requester_needs_kind", {}, ""},
      {"string_field { requester { kind: REQUESTER_EMAIL constraint {} } }",
       "connected_app_reason_affix_empty", {}, ""},
      {"string_list_field { fixed {} }", "connected_app_reason_list_count", {"32"}, ""},
      {"string_list_field { fixed { values: \"a\" values: \"a\" } }", "", {}, ""},
      {"string_list_field { modifiable {} }", "connected_app_reason_choices_count", {}, ""},
      {"string_list_field { modifiable { choices { values: \"a\" } default_value {} } }",
       "connected_app_reason_list_empty", {}, ""},
      {"string_list_field { modifiable { choices { values: \"a\" values: \"b\" } "
       "default_value { values: \"a\" values: \"a\" } } }",
       "connected_app_reason_chosen_twice", {"\"a\""}, ""},
      {"string_list_field { modifiable { choices { values: \"a\" } "
       "default_value { values: \"z\" } } }",
       "connected_app_reason_not_allowed", {"\"z\""}, ""},
      {"duration_field { fixed { value " + Dur(90) + " } }",
       "connected_app_reason_duration_not_minutes", {"1m30s"}, ""},
      {"duration_field { fixed { value " + Dur(43200) + " } }", "", {}, ""},
      {"duration_field { fixed { value " + Dur(721 * 60) + " } }",
       "connected_app_reason_duration_out_of_bounds", {"721", "1", "720"},
       "field \"x\": the duration 721 min is not from 1 min to 720 min"},
      {"duration_field { fixed { value " + Dur(-300) + " } }",
       "connected_app_reason_duration_out_of_bounds", {"-5", "1", "720"}, ""},
      {"duration_field { fixed { value " + Dur(0) + " } }",
       "connected_app_reason_duration_out_of_bounds", {"0", "1", "720"}, ""},
      {"duration_field { fixed { } }", "connected_app_reason_duration_invalid", {}, ""},
      {"duration_field { fixed { value " + Dur(315576000000) + " } }",
       "connected_app_reason_duration_not_minutes", {"2562047h47m16.854775807s"},
       "field \"x\": the duration 2562047h47m16.854775807s is not whole minutes"},
      {"duration_field { fixed { value " + Dur(-315576000000) + " } }",
       "connected_app_reason_duration_not_minutes", {"-2562047h47m16.854775808s"}, ""},
      {"duration_field { fixed { value " + Dur(315576000001) + " } }",
       "connected_app_reason_duration_invalid", {}, ""},
      {"duration_field { fixed { value " + Dur(1, -1) + " } }",
       "connected_app_reason_duration_invalid", {}, ""},
      {"duration_field { modifiable {} }", "connected_app_reason_needs_range", {}, ""},
      {"duration_field { modifiable { range { min " + Dur(900) + " } } }",
       "connected_app_reason_duration_invalid", {}, ""},
      {"duration_field { modifiable { range { min " + Dur(3600) + " max " + Dur(900) +
           " } } }",
       "connected_app_reason_range_inverted", {}, ""},
      {"duration_field { modifiable { range { min " + Dur(900) + " max " + Dur(3600) +
           " } default_value { value " + Dur(5400) + " } } }",
       "connected_app_reason_duration_out_of_range", {"90", "15", "60"}, ""},
      {"duration_field { modifiable { range { min " + Dur(900) + " max " + Dur(3600) +
           " } default_value { value " + Dur(1230) + " } } }",
       "connected_app_reason_duration_out_of_range_exact", {"20m30s", "15", "60"}, ""},
      {"duration_field { modifiable { range { min " + Dur(900) + " max " + Dur(3600) +
           " } default_value { value " + Dur(1200) + " } } }",
       "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto field = FromText<cav1::Field>("name: \"x\" " + c.field);
    Status checked = CheckField(field);
    if (c.code.empty()) {
      EXPECT_TRUE(checked) << TextOf(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(CodeOf(checked), "connected_app_reason_field");
    EXPECT_TRUE(reason::Is(checked.error(), c.code)) << TextOf(checked);
    ASSERT_EQ(checked.error().Causes().size(), 1u);
    const reason::Reason* cause = reason::Own(checked.error().Causes()[0]);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code, c.code);
    if (!c.args.empty()) {
      EXPECT_EQ(cause->args, c.args);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(TextOf(checked), c.text);
    }
  }
}

TEST(FieldsTest, DurationNanosSaturate) {
  google::protobuf::Duration d;
  d.set_seconds(315576000000);
  EXPECT_EQ(DurationNanos(d), INT64_MAX);
  d.set_seconds(-315576000000);
  EXPECT_EQ(DurationNanos(d), INT64_MIN);
  d.set_seconds(-1);
  d.set_nanos(-500);
  EXPECT_EQ(DurationNanos(d), -1'000'000'500);
  EXPECT_TRUE(ValidDuration(d));
  d.set_nanos(500);
  EXPECT_FALSE(ValidDuration(d));
  d.set_seconds(0);
  d.set_nanos(-5);
  EXPECT_TRUE(ValidDuration(d));
  d.set_nanos(1'000'000'000);
  EXPECT_FALSE(ValidDuration(d));
}

}  // namespace
}  // namespace qo::connectedapp
