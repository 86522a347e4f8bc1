#include "base/reason.h"

#include <gtest/gtest.h>

namespace qo::reason {
namespace {

TEST(ReasonTest, SprintfFillsInOrderAndLeavesFormatAloneWithoutArguments) {
  EXPECT_EQ(Sprintf("100% sure", {}), "100% sure");
  EXPECT_EQ(Sprintf("%s of %s", {"a", "b"}), "a of b");
  EXPECT_EQ(Sprintf("%s%% of %s", {"5", "x"}), "5% of x");
  EXPECT_EQ(New("c", "50%s off").Text(), "50%s off");
  EXPECT_EQ(Sprintf("%s and %s", {"a"}), "a and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", {"a", "b", "c"}), "a%!(EXTRA b, c)");
}

TEST(ReasonTest, MessageIsTextOrTextAndCause) {
  Error plain = New("area_reason_x", "the value %s is wrong", {Quote("a\nb")});
  EXPECT_EQ(plain.Text(), "the value \"a\\nb\" is wrong");
  ASSERT_NE(Own(plain), nullptr);
  EXPECT_EQ(Own(plain)->code, "area_reason_x");
  EXPECT_EQ(Own(plain)->args, std::vector<std::string>{"\"a\\nb\""});

  Error wrapped = Wrap(plain, "connected_app_reason_field", "field %s",
                       {Quote("n")});
  EXPECT_EQ(wrapped.Text(),
            "field \"n\": the value \"a\\nb\" is wrong");
  EXPECT_EQ(Own(wrapped)->text, "field \"n\"");
  ASSERT_EQ(wrapped.Causes().size(), 1u);
  EXPECT_TRUE(wrapped.Causes()[0].SameAs(plain));
}

TEST(ReasonTest, QuoteEscapesQuotesBackslashesAndInvalidBytes) {
  EXPECT_EQ(Quote("\"\\\xff\x7f\tü"), "\"\\\"\\\\\\xff\\x7f\\tü\"");
}

TEST(ReasonTest, IsMatchesByCodeAnywhereInTheTree) {
  Error inner = New("saml2_reason_acs_not_https", "ACS %s is not https",
                    {"\"a\""});
  Error two_down = qo::Wrap(qo::Wrap(inner, "reading"), "checking");
  EXPECT_TRUE(Is(two_down, "saml2_reason_acs_not_https"));
  EXPECT_FALSE(Is(two_down, "saml2_reason_acs_not_ascii"));
  // A reason error that is the cause of another reason error.
  Error outer = Wrap(inner, "connected_app_reason_field", "field %s", {"x"});
  EXPECT_TRUE(Is(outer, "saml2_reason_acs_not_https"));
  EXPECT_TRUE(Is(outer, "connected_app_reason_field"));
  EXPECT_EQ(Of(outer)->code, "connected_app_reason_field");
  EXPECT_EQ(Of(two_down)->code, "saml2_reason_acs_not_https");
  // A plain error with the same text is not a reason error.
  Error plain = Error::New(inner.Text());
  EXPECT_FALSE(Is(plain, "saml2_reason_acs_not_https"));
  EXPECT_EQ(Of(plain), nullptr);
  // Other arguments, same code.
  EXPECT_TRUE(Is(New("saml2_reason_acs_not_https", "ACS %s is not https",
                     {"\"b\""}),
                 "saml2_reason_acs_not_https"));
}

TEST(ReasonTest, RefusalMakesAndWraps) {
  static constexpr Refusal kTooLong{"wif_reason_generic_audience_too_long",
                                    "the audience is longer than %s bytes"};
  Error made = kTooLong.Make({"1024"});
  EXPECT_EQ(made.Text(), "the audience is longer than 1024 bytes");
  EXPECT_TRUE(Is(made, kTooLong.code));
  Error wrapped = kTooLong.Wrap(Error::New("cause"), {"8"});
  EXPECT_EQ(wrapped.Text(), "the audience is longer than 8 bytes: cause");
}

}  // namespace
}  // namespace qo::reason
