// The plain table printer.

#include "commands/table.h"

#include <gtest/gtest.h>

namespace qo::commands {
namespace {

TEST(PrintTable, PadsByTheWidestCellInBytes) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> rows;
    const char* want;
  } cases[] = {
      {"none", {}, ""},
      {"header and rows",
       {{"", "ENV", "ACCOUNT"}, {"*", "prod", "dev"}, {"", "stg", "a"}},
       "   ENV   ACCOUNT\n*  prod  dev\n   stg   a\n"},
      {"a short row keeps its cells",
       {{"A", "B", "C"}, {"long"}},
       "A     B  C\nlong\n"},
      {"trailing blanks cut", {{"a", ""}, {"bbb", ""}}, "a\nbbb\n"},
      {"bytes, not characters",
       {{"\xc3\xa9", "x"}, {"ab", "y"}},
       "\xc3\xa9  x\nab  y\n"},
      {"controls cleaned first",
       {{"a\x1b[31mred", "z"}, {"b", "w"}},
       "ared  z\nb     w\n"},
      {"cleaned cells in several rows keep their places",
       {{"a\tb", "c"}, {"d", "e\x07" "f"}, {"g\x1b[0m", "h"}},
       "a b  c\nd    ef\ng    h\n"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    ASSERT_TRUE(PrintTable(out, c.rows)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qo::commands
