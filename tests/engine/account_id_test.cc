#include <gtest/gtest.h>

#include "engine/account/account.h"

namespace qo::account {
namespace {

TEST(AccountID, LowerCasesTheServerAndDropsTrailingSlashes) {
  // 16 hex digits of SHA-256("https://api.example.com" 0x00 "usr_1"), as
  // python3 hashlib computes them.
  EXPECT_EQ(ID("https://API.example.com/", "usr_1"), "cb5c6da0119128b1");
  EXPECT_EQ(ID("https://api.example.com//", "usr_1"), "cb5c6da0119128b1");
  // The zero byte keeps the two parts apart.
  EXPECT_NE(ID("https://a.example", "b"), ID("https://a.exampleb", ""));
}

}  // namespace
}  // namespace qo::account
