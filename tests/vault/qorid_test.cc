// qor identifiers and the base62 form of vault ids.
#include "vault/qorid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo::qorid {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned because a negative char would index before the start of the
  // digit table. For example, 0xf7 gives 'f' from the high four bits and '7' from the low four.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The error text decides which half of a case is checked: when it is empty, the deployment and ids
// are compared, otherwise the text and the sentinel.
struct ParseCase {
  std::string text;
  std::string type;
  size_t count;
  std::string deployment;        // on success
  std::vector<std::string> ids;  // on success
  std::string error;             // empty on success
  // Must be set in a case that expects an error, since the test dereferences it there.
  const Sentinel* sentinel = nullptr;
};

TEST(ParseQOR, Table) {
  // The type is checked before the number of identifiers: a vault with two, parsed as an issuance
  // with four, reports the wrong type. A trailing slash counts as an empty identifier, so "a/"
  // passes as two and callers that need a non-empty one must check for it. Only the first three
  // colons separate fields, which is why "a:b" survives as one identifier.
  const std::vector<ParseCase> cases = {
      {"qor:d:vault:o7/x9", "vault", 2, "d", {"o7", "x9"}, ""},
      {"qor:d:vault:o7/x9",
       "issuance",
       4,
       "",
       {},
       R"(wrong resource type: expected "issuance", got "vault")",
       &kErrWrongType},
      {"qor:d:vault",
       "vault",
       2,
       "",
       {},
       R"(invalid qor format: "qor:d:vault")",
       &kErrInvalidFormat},
      {"QOR:d:vault:o7/x9",
       "vault",
       2,
       "",
       {},
       R"(invalid qor format: "QOR:d:vault:o7/x9")",
       &kErrInvalidFormat},
      {"qor:d:vault:",
       "vault",
       2,
       "",
       {},
       R"(invalid qor format: missing identifiers in "qor:d:vault:")",
       &kErrInvalidFormat},
      {"qor:d:vault:a/b/c",
       "vault",
       2,
       "",
       {},
       R"(invalid qor format: type "vault" expects 2 identifiers, got 3)",
       &kErrInvalidFormat},
      {"qor:d:vault:a/", "vault", 2, "d", {"a", ""}, ""},
      {"qor:d:issuance:a:b/c/d/e",
       "issuance",
       4,
       "d",
       {"a:b", "c", "d", "e"},
       ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text + " as " + c.type);
    auto qor = ParseQOR(c.text, c.type, c.count);
    if (c.error.empty()) {
      ASSERT_TRUE(qor) << qor.error().Text();
      EXPECT_EQ(qor->deployment, c.deployment);
      EXPECT_EQ(qor->ids, c.ids);
      continue;
    }
    ASSERT_FALSE(qor);
    EXPECT_EQ(qor.error().Text(), c.error);
    EXPECT_TRUE(Is(qor.error(), *c.sentinel));
    // An error must match its own sentinel and not the other, so that callers can tell a different
    // resource type from malformed text.
    const Sentinel* other =
        c.sentinel == &kErrWrongType ? &kErrInvalidFormat : &kErrWrongType;
    EXPECT_FALSE(Is(qor.error(), *other));
  }
}

// KindOf needs the third colon but not an identifier after it: "qor:d:usr" has no kind, while
// "qor:d:usr:" is "usr". LastSegment returns an empty string both for text without separators and
// for a trailing slash.
TEST(KindOfAndLastSegment, Table) {
  EXPECT_EQ(KindOf("qor:d:usr:u7"), "usr");
  EXPECT_EQ(KindOf("qor:d:usr"), "");
  EXPECT_EQ(KindOf("x:d:usr:u7"), "");
  EXPECT_EQ(KindOf("qor:d:usr:"), "usr");
  EXPECT_EQ(LastSegment("qor:d:org:o7"), "o7");
  EXPECT_EQ(LastSegment("qor:d:vault:o7/x9"), "x9");
  EXPECT_EQ(LastSegment("qor:d:vault:o7/"), "");
  EXPECT_EQ(LastSegment("plain"), "");
}

TEST(Base62, Table) {
  struct Case {
    std::string text;
    size_t size;        // of the decoded bytes
    std::string hex;    // the decoded bytes; empty: not compared
    std::string error;  // of the vault-id test; empty when it passes
  };
  // Twenty-two hex digits stand for 11 zero bytes, so one more byte in front makes the 12 that a
  // vault id needs.
  const std::string zeros(22, '0');
  // The first character holds the lowest bits: in "AB" the B, value 1, moves up six bits and gives
  // 0x40, while "BA" gives 01. The output starts with the highest byte: sixteen characters of six
  // bits make 96 bits, the last one starts at bit 90, and so a final B sets bit 2 of the first
  // byte, 04. Fifteen A's make 90 bits, but the two left over are zero and add no byte.
  const std::vector<Case> cases = {
      {"B", 1, "01", "invalid qor format: identifier is 1 bytes, want 12"},
      {"AB", 1, "40", "invalid qor format: identifier is 1 bytes, want 12"},
      {"BA", 1, "01", "invalid qor format: identifier is 1 bytes, want 12"},
      {std::string(16, 'A'), 12, "00" + zeros, ""},
      {std::string(15, 'A'), 11, zeros,
       "invalid qor format: identifier is 11 bytes, want 12"},
      {std::string(15, 'A') + "B", 12, "04" + zeros, ""},
      {std::string(16, '9'), 12, "f7df7df7df7df7df7df7df7d", ""},
      // Value 30 carries five bits: seventeen of them make 85 bits.
      {std::string(17, 'e'), 11, "",
       "invalid qor format: identifier is 11 bytes, want 12"},
      {"", 0, "", "invalid qor format: identifier is 0 bytes, want 12"},
      {"7HdeF3kQm9WxLp2Z", 12, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = DecodeBase62(c.text);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(bytes->size(), c.size);
    if (!c.hex.empty()) {
      EXPECT_EQ(Hex(*bytes), c.hex);
    }
    auto id = DecodeObfuscatedSnowflake(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(*id, *bytes);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.error);
      EXPECT_TRUE(Is(id.error(), kErrInvalidFormat));
    }
  }
}

// The position counts bytes from 0, not characters: the two-byte letter after fifteen A's is
// reported at 15, its first byte. Leading space is not trimmed. These errors do not match
// kErrInvalidFormat, unlike those for a wrong length.
TEST(Base62, AnIllegalCharacterIsNamedByItsPosition) {
  for (auto [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"A-B", "base62 decode: illegal base62 data at input byte 1"},
           {" AAAAAAAAAAAAAAAA",
            "base62 decode: illegal base62 data at input byte 0"},
           {"AAAAAAAAAAAAAAA\xc3\xa9",
            "base62 decode: illegal base62 data at input byte 15"},
       }) {
    auto id = DecodeObfuscatedSnowflake(text);
    ASSERT_FALSE(id) << text;
    EXPECT_EQ(id.error().Text(), want);
    EXPECT_FALSE(Is(id.error(), kErrInvalidFormat));
  }
}

}  // namespace
}  // namespace qo::qorid
