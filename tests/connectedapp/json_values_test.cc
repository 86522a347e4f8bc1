#include "connectedapp/json_values.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "connectedapp/appmodel.h"
#include "connectedapp/support/params.h"

namespace qo::connectedapp {
namespace {

using qo::testing::ArgsOf;
using qo::testing::CodeOf;
using qo::testing::FromText;
using qo::testing::Repeat;
using qo::testing::TextOf;

std::string Object(int depth) {
  // Levels by objects only: member "a" holds an object, depth times.
  std::string inner = "value { boolean_value: true }";
  for (int i = 1; i < depth; ++i) {
    inner = "value { object_value { members { name: \"a\" " + inner + " } } }";
  }
  return "members { name: \"a\" " + inner + " }";
}

TEST(JSONValuesTest, Structure) {
  struct Case {
    std::string name;
    std::string object;
    std::string code;
    std::vector<std::string> args;
  } cases[] = {
      {"eight levels", Object(8), "", {}},
      {"nine levels", Object(9), "connected_app_reason_json_member", {"\"a\""}},
      {"lists count as levels",
       "members { name: \"l\" value { list_value { values { list_value { values { "
       "list_value { values { list_value { values { list_value { values { list_value "
       "{ values { list_value { values { boolean_value: true } } } } } } } } } } } } } } } }",
       "", {}},
      {"nine with lists",
       "members { name: \"l\" value { list_value { values { list_value { values { "
       "list_value { values { list_value { values { list_value { values { list_value "
       "{ values { list_value { values { list_value {} } } } } } } } } } } } } } } } }",
       "connected_app_reason_json_member", {"\"l\""}},
      {"33 members", Repeat("members {} ", 33),
       "connected_app_reason_json_too_many_members", {"32"}},
      {"empty name", "members { value { boolean_value: true } }",
       "connected_app_reason_json_member_name", {"128"}},
      {"name twice",
       "members { name: \"a\" value { boolean_value: true } } members { name: \"a\" "
       "value { integer_value: 1 } }",
       "connected_app_reason_json_member_twice", {"\"a\""}},
      {"max integer", "members { name: \"i\" value { integer_value: 9007199254740991 } }",
       "", {}},
      {"min integer", "members { name: \"i\" value { integer_value: -9007199254740991 } }",
       "", {}},
      {"over max", "members { name: \"i\" value { integer_value: 9007199254740992 } }",
       "connected_app_reason_json_member", {"\"i\""}},
      {"under min", "members { name: \"i\" value { integer_value: -9007199254740992 } }",
       "connected_app_reason_json_member", {"\"i\""}},
      {"no kind", "members { name: \"n\" value {} }", "connected_app_reason_json_member",
       {"\"n\""}},
      {"empty list and nulls",
       "members { name: \"e\" value { list_value {} } } members { name: \"n\" value "
       "{ list_value { values { null_value: NULL_VALUE } } } }",
       "", {}},
      {"33 items",
       "members { name: \"l\" value { list_value { " +
           Repeat("values { boolean_value: true } ", 33) + "} } }",
       "connected_app_reason_json_member", {"\"l\""}},
      {"string not plain", "members { name: \"s\" value { string_value: \"a\\n\" } }",
       "connected_app_reason_json_member", {"\"s\""}},
      {"empty object value", "members { name: \"o\" value { object_value {} } }", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto object = FromText<cav1::JsonObjectValue>(c.object);
    Status checked = CheckJSON(object);
    EXPECT_EQ(CodeOf(checked), c.code) << TextOf(checked);
    if (!c.args.empty()) {
      EXPECT_EQ(ArgsOf(checked), c.args);
    }
  }
  Status deep = CheckJSON(FromText<cav1::JsonObjectValue>(Object(9)));
  EXPECT_EQ(TextOf(deep),
            "JSON member \"a\": JSON member \"a\": JSON member \"a\": JSON member "
            "\"a\": JSON member \"a\": JSON member \"a\": JSON member \"a\": JSON "
            "member \"a\": JSON is nested deeper than 8 levels");
  EXPECT_TRUE(reason::Is(deep.error(), "connected_app_reason_json_too_deep"));
  Status item = CheckJSON(FromText<cav1::JsonObjectValue>(
      "members { name: \"l\" value { list_value { values {} } } }"));
  EXPECT_EQ(TextOf(item), "JSON member \"l\": a JSON value has no kind");
}

// An object whose encoding is `bytes` long: {"s":"<pad>"} with `lt` "<".
cav1::JsonObjectValue OfLength(size_t bytes, size_t lt) {
  cav1::JsonObjectValue object;
  auto* member = object.add_members();
  member->set_name("s");
  size_t overhead = std::string(R"({"s":""})").size();
  std::string value = Repeat("<", lt) + Repeat("x", bytes - overhead - 6 * lt);
  member->mutable_value()->set_string_value(value);
  return object;
}

TEST(JSONValuesTest, EncodedSize) {
  // One string is at most 1024 bytes, so spread the text over members.
  auto spread = [](size_t bytes) {
    cav1::JsonObjectValue object;
    // {"a0":"...","a1":"..."} members of 100 "<" (600 bytes encoded) each.
    size_t used = 2;
    int i = 0;
    while (true) {
      std::string name = "m" + std::to_string(i++);
      size_t base = name.size() + 2 + 1 + 2 + (object.members_size() ? 1 : 0);
      size_t left = bytes - used - base;
      auto* member = object.add_members();
      member->set_name(name);
      if (left <= 1000) {
        member->mutable_value()->set_string_value(Repeat("<", left / 6) +
                                                  Repeat("x", left % 6));
        used += base + left;
        break;
      }
      member->mutable_value()->set_string_value(Repeat("<", 160));
      used += base + 960;
    }
    EXPECT_EQ(used, bytes);
    return object;
  };
  auto ok = spread(4096);
  EXPECT_EQ(EncodedJSONLength(ok), 4096u);
  EXPECT_EQ(FormatJSONCompact(appmodel::JSONObject(ok)).size(), 4096u);
  EXPECT_TRUE(CheckJSON(ok));
  auto big = spread(4097);
  EXPECT_EQ(FormatJSONCompact(appmodel::JSONObject(big)).size(), 4097u);
  EXPECT_EQ(CodeOf(CheckJSON(big)), "connected_app_reason_json_too_large");
  EXPECT_EQ(ArgsOf(CheckJSON(big)), std::vector<std::string>{"4096"});

  auto small = OfLength(100, 3);
  EXPECT_EQ(EncodedJSONLength(small), 100u);

  // Every kind of value, measured beside the encoder.
  auto all = FromText<cav1::JsonObjectValue>(R"(
      members { name: "a&b" value { string_value: "q\"\\<>&é\u2028" } }
      members { name: "i" value { integer_value: -123 } }
      members { name: "t" value { boolean_value: true } }
      members { name: "f" value { boolean_value: false } }
      members { name: "n" value { null_value: NULL_VALUE } }
      members { name: "o" value { object_value { members { name: "x" value { list_value { values { integer_value: 1 } values { list_value {} } } } } } } }
      members { name: "e" value { object_value {} } })");
  EXPECT_EQ(EncodedJSONLength(all),
            FormatJSONCompact(appmodel::JSONObject(all)).size());
}

}  // namespace
}  // namespace qo::connectedapp
