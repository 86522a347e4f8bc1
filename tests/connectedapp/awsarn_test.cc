#include "connectedapp/awsarn.h"

#include <gtest/gtest.h>

namespace qo::awsarn {
namespace {

TEST(AwsArnTest, ParseRole) {
  const std::string base = "arn:aws:iam::123456789012:role";
  struct Case {
    std::string arn;
    bool ok;
  } cases[] = {
      {base + "/r", true},
      {base + "/path/to/r", true},
      {base + "///r", true},
      {base + "/" + std::string(64, 'a'), true},
      {base + "/" + std::string(65, 'a'), false},
      {base + "/a,b+c=d.e@f_g-h", true},
      {base + "/", false},
      {base + "//r", false},
      {base + "/a b/r", false},
      {base + "/" + std::string(510, 'p') + "/r", true},
      {base + "/" + std::string(511, 'p') + "/r", false},
      {base + "/r\n", false},
      {base + "/r/", false},
      {"arn:aws:iam::12345678901:role/r", false},
      {"arn:aws:iam::1234567890123:role/r", false},
      {"arn:aws-us-gov:iam::123456789012:role/r", false},
      {"arn:aws-cn:iam::123456789012:role/r", false},
      {"arn:aws:iam::\u0661\u0662\u0663456789012:role/r", false},
      {"arn:aws:iam::123456789012:user/r", false},
      {"arn:aws:iam:us-east-1:123456789012:role/r", false},
      {base + "/r\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    auto account = ParseRole(c.arn);
    EXPECT_EQ(account.has_value(), c.ok) << c.arn;
    if (account) {
      EXPECT_EQ(*account, "123456789012");
    }
  }
}

}  // namespace
}  // namespace qo::awsarn
