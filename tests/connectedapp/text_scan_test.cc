// The text rules read ASCII eight bytes at a time; whatever the alignment and
// wherever the odd byte falls, they must give what the same rule gives code
// point by code point.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/reason.h"
#include "base/strings.h"
#include "connectedapp/json_values.h"
#include "connectedapp/name_set.h"
#include "connectedapp/unicode_text.h"
#include "connectedapp/wif.h"

namespace qo::connectedapp {
namespace {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

// The pieces texts are built from: plain ASCII, every ASCII byte the rules
// treat apart, and code points and bytes outside ASCII.
const std::vector<std::string>& Pieces() {
  static const std::vector<std::string> pieces = {
      "a", "Z", "0", " ", "~", "\"", "\\", "<", ">", "&", "\n", "\r", "\t",
      std::string(1, '\0'), "\x1f", "\x7f", "\u00e9", "\u00a0", "\u2028",
      "\u200b", "\U0001F600", "\xff", "\xc3", "\u212a", "\u0130"};
  return pieces;
}

std::vector<std::string> Runes(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t width = DecodeRune(text, i).width;
    out.emplace_back(text.substr(i, width));
    i += width;
  }
  return out;
}

size_t JSONLength(const std::string& text) {
  cav1::JsonObjectValue object;
  auto* member = object.add_members();
  member->set_name("n");
  member->mutable_value()->set_string_value(text);
  return EncodedJSONLength(object);
}

// Texts of runs of plain ASCII (crossing word boundaries at every offset)
// with one or two other pieces placed among them.
std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  std::mt19937 random(7);
  for (size_t lead = 0; lead < 20; ++lead) {
    for (const std::string& piece : Pieces()) {
      std::string text = std::string(lead, 'x') + piece + std::string(19 - lead % 9, 'y');
      texts.push_back(text);
    }
  }
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    size_t length = random() % 40;
    while (text.size() < length) {
      text += random() % 4 == 0 ? Pieces()[random() % Pieces().size()]
                                : std::string(1, static_cast<char>('a' + random() % 26));
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(TextScanTest, PlainTextAgreesWithEachCodePoint) {
  for (const std::string& text : Texts()) {
    bool each = true;
    for (const std::string& rune : Runes(text)) each = each && wif::PlainText(rune);
    EXPECT_EQ(wif::PlainText(text), each) << reason::Quote(text);
  }
}

TEST(TextScanTest, JSONLengthAddsUpOverCodePoints) {
  const size_t empty = JSONLength("");
  for (const std::string& text : Texts()) {
    size_t each = empty;
    for (const std::string& rune : Runes(text)) each += JSONLength(rune) - empty;
    EXPECT_EQ(JSONLength(text), each) << reason::Quote(text);
  }
}

TEST(TextScanTest, LowerStartsWithAgreesWithToLower) {
  const std::string prefixes[] = {"", "h", "https://aws.amazon.com/", "k", "i", "\u00e9",
                                  "ab\xff"};
  for (const std::string& text : Texts()) {
    for (const std::string& prefix : prefixes) {
      for (const std::string& start : {std::string(), prefix, std::string("HTTPS://AWS.AMAZON.COM/"),
                                       std::string("\u212a"), std::string("\u0130")}) {
        std::string t = start + text;
        EXPECT_EQ(unicodetext::LowerStartsWith(t, prefix),
                  unicodetext::ToLower(t).starts_with(prefix))
            << reason::Quote(t) << " " << reason::Quote(prefix);
      }
    }
  }
}

TEST(TextScanTest, NameSetTellsRepeatsPastItsFirstSize) {
  NameSet names(2);
  std::vector<std::string> all;
  for (int i = 0; i < 200; ++i) all.push_back("n" + std::to_string(i));
  for (const std::string& name : all) EXPECT_TRUE(names.Insert(name)) << name;
  for (const std::string& name : all) EXPECT_FALSE(names.Insert(name)) << name;
  EXPECT_TRUE(names.Insert(""));
  EXPECT_FALSE(names.Insert(""));
}

}  // namespace
}  // namespace qo::connectedapp
