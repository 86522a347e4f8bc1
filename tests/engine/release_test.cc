// The released secret read out of an opened release.
#include "engine/release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quellora/enclaveservices/threshold/v2/release_result.pb.h"

namespace qo::engine {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(ReleaseTest, HandsOnTheValueAndIgnoresTheRest) {
  // value "hello", revision 7, and field 127 that the schema does not know.
  auto secret = DecodeReleasedSecret(Bytes(
      {0x0a, 0x05, 'h', 'e', 'l', 'l', 'o', 0x10, 0x07, 0xf8, 0x07, 0x01}));
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(*secret, "hello");

  // Every byte value comes through unchanged, a last vote time beside it.
  ::quellora::enclaveservices::threshold::v2::ReleaseResult release;
  std::string binary = Bytes({0x00, 0xff, 0x0a, 0x00, 0x80});
  release.set_value(binary);
  release.mutable_last_vote_time()->set_seconds(1700000000);
  auto raw = DecodeReleasedSecret(release.SerializeAsString());
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ(*raw, binary);
}

TEST(ReleaseTest, RefusesEverythingThatHoldsNoSecret) {
  struct Row {
    std::string label;
    std::string plaintext;
    std::string text;
    bool no_value;
  };
  std::vector<Row> rows = {
      {"empty", "", "decoding the released secret: the release is empty",
       false},
      {"unknown fields only", Bytes({0xf8, 0x07, 0x01}),
       "decoding the released secret: the release holds only unknown fields",
       false},
      {"revision only", Bytes({0x10, 0x07}),
       "decoding the released secret: the release carries no value", true},
      {"value present and empty", Bytes({0x0a, 0x00, 0x10, 0x01}),
       "decoding the released secret: the release carries no value", true},
      {"truncated value", Bytes({0x0a, 0x05, 'h', 'e'}), "", false},
      {"bad wire type", Bytes({0x0f}), "", false},
  };
  for (const Row& row : rows) {
    auto secret = DecodeReleasedSecret(row.plaintext);
    ASSERT_FALSE(secret) << row.label;
    const Error& error = secret.error();
    EXPECT_THAT(error.Text(),
                ::testing::StartsWith("decoding the released secret: "))
        << row.label;
    if (!row.text.empty()) {
      EXPECT_EQ(error.Text(), row.text) << row.label;
    }
    EXPECT_EQ(Is(error, kErrNoReleasedValue), row.no_value) << row.label;
    // The decoder's error stays reachable under the context.
    EXPECT_EQ(error.Causes().size(), 1u) << row.label;
  }
}

}  // namespace
}  // namespace qo::engine
