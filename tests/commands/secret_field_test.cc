// Picking one member of a generic secret's JSON value.
#include "commands/secret_field.h"

#include <gtest/gtest.h>

namespace qo::commands {
namespace {

TEST(SecretField, PicksTheAskedTheDefaultOrTheOnlyMember) {
  struct Case {
    std::string value;
    SecretUseCase use;
    std::string key;
    std::string want;  // the raw JSON, or the error after "!"
  } cases[] = {
      {R"({"password":"pw","user":"app"})", SecretUseCase::kPassword, "", R"("pw")"},
      {R"({"password":"pw","user":"app"})", SecretUseCase::kPassword, "user", R"("app")"},
      {R"({"only": 42})", SecretUseCase::kKeyValue, "", "42"},
      {R"({"b":1,"a":2})", SecretUseCase::kKeyValue, "",
       "!the secret holds the keys a, b: pick one with --field <key>"},
      {"{}", SecretUseCase::kUnspecified, "",
       "!the secret holds the keys : pick one with --field <key>"},
      {R"({"user":"u","pw":"p"})", SecretUseCase::kAccount, "",
       "!the secret has no key \"credential\". It holds pw, user"},
      {R"({"note": {"x": [1, 2]}, "n": null})", SecretUseCase::kNote, "",
       R"({"x": [1, 2]})"},
      {R"({"s":"a\"b,c}"})", SecretUseCase::kUnspecified, "s", R"("a\"b,c}")"},
      {"[1,2]", SecretUseCase::kUnspecified, "a",
       "!the secret's value is not a JSON object"},
      {"not json", SecretUseCase::kPassword, "",
       "!the secret's value is not a JSON object"},
      {"null", SecretUseCase::kUnspecified, "",
       "!the secret's value is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " " + c.key);
    Result<std::string> got = SecretField(c.value, c.use, c.key, "--field <key>");
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(SecretField, TheTextOfAMember) {
  EXPECT_EQ(FieldText(R"("correct \"horse\"\n")"), "correct \"horse\"\n");
  EXPECT_EQ(FieldText("5432"), "5432");
  EXPECT_EQ(FieldText("true"), "true");
  EXPECT_EQ(FieldText("null"), "");
  EXPECT_EQ(FieldText(R"({"x": [1, 2]})"), R"({"x": [1, 2]})");
}

}  // namespace
}  // namespace qo::commands
