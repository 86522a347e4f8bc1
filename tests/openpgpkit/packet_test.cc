#include "openpgpkit/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "openpgpkit/pkesk.h"

namespace qo::openpgpkit {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SplitPacket, BothFormatsAndTheirLengths) {
  struct Case {
    std::string input;
    uint8_t tag;
    size_t body;
  };
  std::string rest_byte = B({0x99});
  const Case cases[] = {
      {B({0xC1, 0x00}), 1, 0},
      {B({0x84, 0x00}), 1, 0},
      {B({0xC1, 0xC0, 0x00}) + std::string(192, 'x'), 1, 192},
      {B({0xC1, 0xDF, 0xFF}) + std::string(8383, 'x'), 1, 8383},
      {B({0xC1, 0xFF, 0, 0, 1, 0}) + std::string(256, 'x'), 1, 256},
      {B({0x85, 0x01, 0x00}) + std::string(256, 'x'), 1, 256},
      {B({0x86, 0, 0, 0, 3}) + "abc", 1, 3},
      {B({0xB4, 0x02}) + "ab" + rest_byte, 13, 2},
  };
  for (const Case& c : cases) {
    auto p = SplitPacket(c.input);
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->tag, c.tag);
    EXPECT_EQ(p->body.size(), c.body);
    EXPECT_EQ(p->body.data() + p->body.size(), p->rest.data());
  }
  std::string input = B({0xB4, 0x02}) + "ab" + rest_byte;
  auto last = SplitPacket(input);
  EXPECT_EQ(last->rest, rest_byte);
}

TEST(SplitPacket, RefusesWhatItCannotFrame) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", "packet too short: 0 bytes"},
      {B({0xC1}), "packet too short: 1 bytes"},
      {B({0x41, 0x00}), "invalid packet tag byte 0x41"},
      {B({0xC1, 0xC0}), "truncated two-octet length"},
      {B({0xC1, 0xFF, 0, 0, 0}), "truncated five-octet length"},
      {B({0xC1, 0xE0}), "partial packet lengths not supported"},
      {B({0x87, 0x00}), "indeterminate packet length not supported"},
      {B({0x85, 0x01}), "truncated two-octet length"},
      {B({0x86, 0, 0, 1}), "truncated four-octet length"},
      {B({0xC1, 0x05, 1, 2}), "packet body truncated: need 5 bytes, have 2"},
      {B({0xC1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "packet body truncated: need 4294967295 bytes, have 0"},
  };
  for (const Case& c : cases) {
    auto p = SplitPacket(c.input);
    ASSERT_FALSE(p) << c.error;
    EXPECT_EQ(p.error().Text(), c.error);
  }
}

TEST(EncodePacket, ShortestOldFormatHeader) {
  struct Case {
    size_t body;
    std::string header;
  };
  const Case cases[] = {
      {0, B({0x84, 0x00})},
      {255, B({0x84, 0xFF})},
      {256, B({0x85, 0x01, 0x00})},
      {65535, B({0x85, 0xFF, 0xFF})},
      {65536, B({0x86, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    std::string body(c.body, 'b');
    std::string framed = EncodePacket(kTagPKESK, body);
    EXPECT_EQ(framed.substr(0, c.header.size()), c.header) << c.body;
    EXPECT_EQ(framed.substr(c.header.size()), body);
    auto back = SplitPacket(framed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->body, body);
    EXPECT_TRUE(back->rest.empty());
  }
  EXPECT_EQ(EncodePacket(kTagUserID, "a"), B({0xB4, 0x01, 'a'}));
}

TEST(MPI, DecodesAsStoredAndEncodesShortest) {
  // The value and the rest are views into the input.
  std::string input = B({0x00, 0x09, 0x01, 0xFF});
  auto m = DecodeMPI(input);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->value, B({0x01, 0xFF}));
  EXPECT_TRUE(m->rest.empty());
  // A count that overstates the value, and leading zeros, are kept.
  std::string loose_input = B({0x00, 0x10, 0x00, 0x01, 0x07});
  auto loose = DecodeMPI(loose_input);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->value, B({0x00, 0x01}));
  EXPECT_EQ(loose->rest, B({0x07}));

  EXPECT_EQ(DecodeMPI(B({0x00})).error().Text(),
            "MPI truncated before length header");
  EXPECT_EQ(DecodeMPI(B({0x00, 0x09, 0x01})).error().Text(),
            "MPI truncated: need 2 bytes, have 1");

  EXPECT_EQ(EncodeMPI(B({0x00, 0x01})), B({0x00, 0x01, 0x01}));
  EXPECT_EQ(EncodeMPI(""), B({0x00, 0x00}));
  EXPECT_EQ(EncodeMPI(B({0, 0, 0})), B({0x00, 0x00}));
  std::string wide = B({0x40}) + std::string(32, '\x11');
  std::string encoded = EncodeMPI(wide);
  EXPECT_EQ(encoded.substr(0, 2), B({0x01, 0x07}));  // 263 bits
  EXPECT_EQ(DecodeMPI(encoded)->value, wide);
}

}  // namespace
}  // namespace qo::openpgpkit
