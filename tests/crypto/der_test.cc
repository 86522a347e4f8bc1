#include "crypto/der.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace qo::crypto::der {
namespace {

std::string Hex(std::string_view s) { return HexEncode(s); }

TEST(DerTest, WritesMinimalEncodings) {
  EXPECT_EQ(Hex(Integer(0)), "020100");
  EXPECT_EQ(Hex(Integer(127)), "02017f");
  EXPECT_EQ(Hex(Integer(128)), "02020080");
  EXPECT_EQ(Hex(Integer(-1)), "0201ff");
  EXPECT_EQ(Hex(Integer(-129)), "0202ff7f");
  EXPECT_EQ(Hex(UnsignedInteger("")), "020100");
  EXPECT_EQ(Hex(UnsignedInteger(std::string("\0\0\x01", 3))), "020101");
  EXPECT_EQ(Hex(UnsignedInteger("\x80")), "02020080");
  EXPECT_EQ(Hex(UnsignedInteger(std::string("\0\x80", 2))), "02020080");
  EXPECT_EQ(Hex(Oid("1.2.840.113549.1.7.2")), "06092a864886f70d010702");
  EXPECT_EQ(Hex(Oid("2.16.840.1.101.3.4.2.1")), "0609608648016503040201");
  EXPECT_EQ(Hex(Boolean(true)), "0101ff");
  EXPECT_EQ(Hex(Null()), "0500");
  // Long forms: 128 bytes need one length byte, 256 two.
  EXPECT_EQ(Hex(OctetString(std::string(128, 'a')).substr(0, 3)), "048180");
  EXPECT_EQ(Hex(OctetString(std::string(256, 'a')).substr(0, 4)), "04820100");
}

TEST(DerTest, SetSortsItsMembersByEncoding) {
  std::string a = OctetString("b");
  std::string b = OctetString("a");
  std::string c = Integer(5);
  std::string longer = OctetString("ab");
  EXPECT_EQ(Set({a, b, c, longer}), Constructed(kSet, {c, b, a, longer}));
  // Bytes compare unsigned: 0x80 sorts after 0x7f.
  EXPECT_EQ(Set({OctetString("\x80"), OctetString("\x7f")}),
            Constructed(kSet, {OctetString("\x7f"), OctetString("\x80")}));
}

TEST(DerTest, OidsReadBack) {
  for (std::string text : {"1.2.840.113549.1.9.16.2.14", "2.16.840.1.101.3.4.2.1", "0.9.2342",
                           "1.2.840.113635.100.9.2", "2.999.1"}) {
    std::string encoded = Oid(text);
    std::string back;
    ASSERT_TRUE(OidText(std::string_view(encoded).substr(2), &back)) << text;
    EXPECT_EQ(back, text);
  }
  std::string ignored;
  EXPECT_FALSE(OidText("", &ignored));
  EXPECT_FALSE(OidText("\x2a\x86", &ignored));      // unfinished arc
  EXPECT_FALSE(OidText("\x2a\x80\x01", &ignored));  // padded arc
}

TEST(DerTest, ReaderRefusesWhatDerForbids) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {std::string("\x04\x01\x61", 3), true},
      {std::string("\x04\x02\x61", 3), false},           // runs past the end
      {std::string("\x04\x80\x61\x00\x00", 5), false},   // indefinite
      {std::string("\x04\x81\x01\x61", 4), false},       // long form for a short length
      {std::string("\x04\x82\x00\x81", 4) + std::string(0x81, 'a'), false},  // leading zero
      {std::string("\x04\x81\x81", 3) + std::string(0x81, 'a'), true},
      {std::string("\x1f\x01\x00", 3), false},           // high tag number
      {std::string("\x04\x89\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11), false},
      {std::string("\x04\x84\xff\xff\xff\xff", 6), false},  // a huge declared length
      {"", false},
      {std::string("\x04", 1), false},
  };
  for (const Case& c : cases) {
    DerReader r(c.bytes);
    uint8_t tag;
    std::string_view content;
    EXPECT_EQ(r.ReadAny(&tag, &content), c.ok) << Hex(c.bytes);
  }
}

TEST(DerTest, ReaderWalksChildrenAndOptionals) {
  std::string seq = Sequence({Integer(1), OctetString("x"), Boolean(true)});
  DerReader outer(seq);
  std::string_view body, whole;
  ASSERT_TRUE(outer.Read(kSequence, &body, &whole));
  EXPECT_TRUE(outer.Empty());
  EXPECT_EQ(whole, seq);
  DerReader r(body);
  std::string_view n, s;
  bool present;
  ASSERT_TRUE(r.Read(kInteger, &n));
  int64_t v;
  ASSERT_TRUE(ParseInt64(n, &v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(r.ReadOptional(kNull, &s, &present));
  EXPECT_FALSE(present);
  EXPECT_FALSE(r.Read(kInteger, &s));  // the next is an OCTET STRING
  ASSERT_TRUE(r.Read(kOctetString, &s));
  EXPECT_EQ(s, "x");
  ASSERT_TRUE(r.SkipOptional(kBoolean));
  EXPECT_TRUE(r.Empty());
  bool negative;
  EXPECT_FALSE(CheckInteger(std::string("\x00\x01", 2), &negative));
  EXPECT_FALSE(CheckInteger(std::string("\xff\x80", 2), &negative));
  EXPECT_FALSE(CheckInteger("", &negative));
}

TEST(DerTest, TimesPickTheirFormAndReadBack) {
  struct Case {
    int64_t y;
    int mo, d, h, mi, s;
    uint8_t tag;
  };
  const Case cases[] = {{1949, 12, 31, 23, 59, 59, kGeneralizedTime},
                        {1950, 1, 1, 0, 0, 0, kUtcTime},
                        {2026, 1, 5, 10, 0, 0, kUtcTime},
                        {2049, 12, 31, 23, 59, 59, kUtcTime},
                        {2050, 1, 1, 0, 0, 0, kGeneralizedTime},
                        {9999, 12, 31, 23, 59, 59, kGeneralizedTime},
                        {1, 1, 1, 0, 0, 0, kGeneralizedTime}};
  for (const Case& c : cases) {
    int64_t t = UnixFromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s);
    CivilTime civil = CivilFromUnix(t);
    EXPECT_EQ(civil.year, c.y);
    EXPECT_EQ(civil.month, c.mo);
    EXPECT_EQ(civil.day, c.d);
    auto encoded = EncodeTime(t);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(static_cast<uint8_t>((*encoded)[0]), c.tag) << c.y;
    int64_t back;
    ASSERT_TRUE(ParseTime(c.tag, std::string_view(*encoded).substr(2), &back));
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(UnixFromCivil(2026, 1, 5, 10, 0, 0), 1767607200);
  EXPECT_FALSE(EncodeTime(UnixFromCivil(10000, 1, 1, 0, 0, 0)));
  int64_t t;
  EXPECT_TRUE(ParseTime(kGeneralizedTime, "20260105100000.25Z", &t));
  EXPECT_FALSE(ParseTime(kGeneralizedTime, "20260105100000", &t));
  EXPECT_FALSE(ParseTime(kUtcTime, "2601051000Z", &t));
}

}  // namespace
}  // namespace qo::crypto::der
