#include "tickets/ticket_id.h"

#include <gtest/gtest.h>

#include <string>

namespace qo::tickets {
namespace {

TEST(TicketID, NamesOfARawID) {
  std::string raw = "\x01\xFF";
  EXPECT_EQ(TicketID(raw), "Af8");
  EXPECT_EQ(EntryName(raw), "tickets/01ff");
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<char>(i));
  EXPECT_EQ(TicketID(sixteen), "AAECAwQFBgcICQoLDA0ODw");
  EXPECT_EQ(EntryName(sixteen), "tickets/000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(*ParseTicketID("AAECAwQFBgcICQoLDA0ODw"), sixteen);
  EXPECT_EQ(*ParseTicketID("Af8"), raw);
  EXPECT_EQ(*ParseTicketID("-_8"), "\xFB\xFF");

  std::string longest(kMaxTicketIDBytes, '\xAB');
  EXPECT_EQ(*ParseTicketID(TicketID(longest)), longest);
  // The longest entry name still makes a file name with ".enc".
  EXPECT_LE(EntryName(longest).size() - 8 + 4, 255u);
}

TEST(ParseTicketID, RefusesAnythingButCanonicalIDs) {
  const std::string cases[] = {
      "Af9",         // unused bits set
      "Af8=",        // padding
      "Af8\n",       // a line break
      " Af8",        // white space
      "",            // no bytes
      "A",           // a lone character
      "Af+",         // the standard alphabet
      TicketID(std::string(kMaxTicketIDBytes + 1, 'x')),
      std::string(100000, 'A'),
  };
  for (const std::string& text : cases) {
    auto raw = ParseTicketID(text);
    ASSERT_FALSE(raw) << text.substr(0, 20);
    EXPECT_EQ(CodeOf(raw.error()), Code::kInvalidArgument);
    EXPECT_EQ(raw.error().RpcMessage(),
              fmt::format("\"{}\" is not a ticket id",
                          text == "Af8\n" ? "Af8\\n" : text));
  }
}

}  // namespace
}  // namespace qo::tickets
