#include "connectedapp/mailbox.h"

#include <gtest/gtest.h>

namespace qo::mailbox {
namespace {

TEST(MailboxTest, BareAddresses) {
  struct Case {
    std::string value;
    bool bare;
  } cases[] = {
      {"a@b", true},
      {"\xc3\xbc@x.de", true},
      {"a@[1.2.3.4]", true},
      {"first.last+tag@example.co.uk", true},
      {"!#$%&'*+-/=?^_`{|}~@x", true},
      {"\"john doe\"@example.com", false},
      {"<a@b>", false},
      {"John <j@x.com>", false},
      {"(c)a@b", false},
      {"a@b(c)", false},
      {"a@b ", false},
      {" a@b", false},
      {"", false},
      {"a", false},
      {"a@", false},
      {"@b", false},
      {"a..b@c", false},
      {".a@b", false},
      {"a.@b", false},
      {"a@b.", false},
      {"a@b@c", false},
      {"a@\xff", false},
      {"a\n@b", false},
      {"a@[1.2.3.4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsBareAddress(c.value), c.bare) << c.value;
  }
}

TEST(MailboxTest, ParsesDisplayNamesAndDropsComments) {
  auto named = Parse("John \"Q\\\" Public\" (x) <john@example.com>");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->display_name, "John Q\" Public");
  EXPECT_EQ(named->address, "john@example.com");
  auto quoted = Parse("\"john doe\"@example.com");
  ASSERT_TRUE(quoted);
  EXPECT_FALSE(quoted->display_name);
  EXPECT_EQ(quoted->address, "john doe@example.com");
  auto commented = Parse("(c (nested)) a@b (d)");
  ASSERT_TRUE(commented);
  EXPECT_EQ(commented->address, "a@b");
  EXPECT_FALSE(Parse("John <j@x.com"));
  EXPECT_FALSE(Parse("(unclosed a@b"));
  // Deep nesting is refused, not followed without bound.
  std::string deep(10000, '(');
  EXPECT_FALSE(Parse(deep + "a@b"));
}

}  // namespace
}  // namespace qo::mailbox
