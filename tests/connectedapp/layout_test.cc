#include "connectedapp/layout.h"

#include <gtest/gtest.h>

#include "connectedapp/support/params.h"

namespace qo::connectedapp {
namespace {

using qo::testing::ArgsOf;
using qo::testing::CodeOf;
using qo::testing::FromText;
using qo::testing::OIDCApp;
using qo::testing::Repeat;
using qo::testing::TextOf;

constexpr int64_t kMinute = 60'000'000'000;

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = appmodel::Read(
        appmodel::kProtocolOIDC,
        FromText(OIDCApp() + R"(
          fields { name: "t" string_field { fixed { value: "v" } } }
          fields { name: "l" string_list_field { fixed { values: "a" } } }
          fields { name: "j" json_object_field { fixed {} } }
          fields { name: "d" duration_field { fixed { value { seconds: 3600 } } } }
          fields { name: "wide" duration_field { modifiable { range {
                     min { seconds: 600 } max { seconds: 43200 } } } } }
          fields { name: "aws" duration_field { modifiable { range {
                     min { seconds: 900 } max { seconds: 43200 } } } } }
          fields { name: "who" string_field { requester { kind: REQUESTER_EMAIL } } }
          fields { name: "new" string_field { derived: 7 } }
          fields { name: "m" string_field { modifiable { choices { values: "x" values: "y" }
                                                          default_value { value: "x" } } } }
          fields { name: "c" string_field { derived_text { value: "dt" } } })"));
    ASSERT_TRUE(app) << TextOf(app);
    app_ = std::make_unique<appmodel::App>(std::move(*app));
  }

  static cav1::Expr Expr(const std::string& text) {
    return FromText<cav1::Expr>(text);
  }

  std::unique_ptr<appmodel::App> app_;
};

TEST_F(LayoutTest, KindsAndRefusals) {
  Rules rules(*app_);
  struct Case {
    std::string expr;
    std::string code;
    std::optional<ValueKind> kind;
  } cases[] = {
      {"", "connected_app_reason_layout_parts", std::nullopt},
      {Repeat("parts { text: \"a\" } ", 16), "", ValueKind::kText},
      {Repeat("parts { text: \"a\" } ", 17), "connected_app_reason_layout_parts",
       std::nullopt},
      {"parts { field { name: \"l\" } }", "", ValueKind::kList},
      {"parts { field { name: \"j\" } }", "", ValueKind::kJSONObject},
      {"parts { field { name: \"t\" } }", "", ValueKind::kText},
      {"parts { text: \"a\" } parts { field { name: \"l\" } }",
       "connected_app_reason_layout_joins_non_text", std::nullopt},
      {"parts { field { name: \"new\" } }", "connected_app_reason_layout_undecodable",
       std::nullopt},
      {"parts { field { name: \"gone\" } }", "connected_app_reason_layout_no_field",
       std::nullopt},
      {"parts { field {} }", "connected_app_reason_layout_no_field", std::nullopt},
      {"parts { duration_seconds { name: \"d\" } }", "", ValueKind::kText},
      {"parts { field { name: \"d\" } }", "connected_app_reason_layout_duration_as_is",
       std::nullopt},
      {"parts { duration_seconds { name: \"t\" } }",
       "connected_app_reason_layout_seconds_non_duration", std::nullopt},
      {"parts { text: \"a\" } parts {}", "connected_app_reason_part_no_kind",
       std::nullopt},
      {"parts { text: \"" + Repeat("a", 1025) + "\" }",
       "connected_app_reason_layout_text", std::nullopt},
      {"parts { text: \"a\\tb\" }", "connected_app_reason_layout_text", std::nullopt},
      {"parts { text: \"\" }", "", ValueKind::kText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    Result<ValueKind> kind = rules.TypeOf(Expr(c.expr));
    EXPECT_EQ(CodeOf(kind), c.code) << TextOf(kind);
    if (c.kind && kind) {
      EXPECT_EQ(*kind, *c.kind);
    }
  }
  EXPECT_EQ(ArgsOf(rules.TypeOf(Expr(""))), std::vector<std::string>{"16"});
}

TEST_F(LayoutTest, TextOfWrapsItsRefusal) {
  Rules rules(*app_);
  Status twenty = rules.TextOf(Expr(Repeat("parts { text: \"a\" } ", 20)), kAudienceSet);
  EXPECT_EQ(TextOf(twenty), "the audience: a layout value has 1 to 16 parts");
  EXPECT_EQ(CodeOf(twenty), "connected_app_what_audience");
  EXPECT_TRUE(reason::Is(twenty.error(), "connected_app_reason_layout_parts"));
  EXPECT_EQ(CodeOf(rules.TextOf(Expr("parts { field { name: \"l\" } }"), kSubjectSet)),
            "connected_app_reason_subject_not_text");
  EXPECT_TRUE(rules.TextOf(Expr("parts { field { name: \"t\" } }"), kNameIDSet));
}

TEST_F(LayoutTest, DurationsAgainstLimits) {
  Rules rules(*app_);
  auto [d, is_duration] =
      rules.DurationSecondsOf(Expr("parts { duration_seconds { name: \"wide\" } }"));
  ASSERT_TRUE(is_duration);
  Status wide = rules.CheckDurationUse(d, 15 * kMinute, 720 * kMinute, kAWSSessionSet);
  EXPECT_EQ(CodeOf(wide), "connected_app_reason_aws_session_range");
  EXPECT_EQ(ArgsOf(wide), (std::vector<std::string>{"15", "720"}));
  EXPECT_TRUE(rules.CheckDurationUse(app_->Field("aws"), 15 * kMinute,
                                     720 * kMinute, kAWSSessionSet));
  EXPECT_TRUE(rules.CheckDurationUse(app_->Field("d"), 60 * kMinute, 60 * kMinute,
                                     kTokenLifetimeSet));
  EXPECT_EQ(CodeOf(rules.CheckDurationUse(app_->Field("t"), 0, kMinute,
                                          kGCPAccessTokenSet)),
            "connected_app_reason_gcp_access_token_not_duration");
  auto [t, t_is_duration] =
      rules.DurationSecondsOf(Expr("parts { duration_seconds { name: \"t\" } }"));
  EXPECT_EQ(t, app_->Field("t"));
  EXPECT_FALSE(t_is_duration);
  EXPECT_FALSE(rules.DurationSecondsOf(Expr("parts { field { name: \"d\" } }")).second);
}

TEST_F(LayoutTest, KnownValuesRequesterAndDerived) {
  Rules rules(*app_);
  EXPECT_EQ(KnownValues(*app_->Field("t")), std::vector<std::string>{"v"});
  EXPECT_EQ(KnownValues(*app_->Field("c")), std::vector<std::string>{"dt"});
  EXPECT_EQ(KnownValues(*app_->Field("l")), std::vector<std::string>{"a"});
  EXPECT_EQ(KnownValues(*app_->Field("m")),
            (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_TRUE(KnownValues(*app_->Field("who")).empty());
  EXPECT_TRUE(KnownValues(*app_->Field("d")).empty());
  EXPECT_TRUE(rules.IsRequester(Expr("parts { field { name: \"who\" } }"),
                                cav1::REQUESTER_EMAIL));
  EXPECT_FALSE(rules.IsRequester(Expr("parts { field { name: \"who\" } }"),
                                 cav1::REQUESTER_SESSION_NAME));
  EXPECT_FALSE(rules.IsRequester(
      Expr("parts { text: \"\" } parts { field { name: \"who\" } }"),
      cav1::REQUESTER_EMAIL));
  EXPECT_TRUE(DerivedAtCreation(*app_->Field("c")));
  EXPECT_FALSE(DerivedAtCreation(*app_->Field("t")));
}

}  // namespace
}  // namespace qo::connectedapp
