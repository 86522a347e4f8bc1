#include "frame/termtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"

namespace qo::termtext {
namespace {

struct CleanCase {
  const char* name;
  std::string in;
  std::string want;
};

class CleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanTest, Cleans) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(Clean(c.in), c.want);
}

const std::string kEsc = "\x1b";

INSTANTIATE_TEST_SUITE_P(
    Table, CleanTest,
    ::testing::Values(
        CleanCase{"Plain", "vault/record-1 é 中", "vault/record-1 é 中"},
        CleanCase{"Empty", "", ""},
        CleanCase{"PrintableAsciiThenDel", "~ ab\x7f", "~ ab"},
        CleanCase{"PrintableAsciiThenInvalidByte", "ok\xff", "ok\uFFFD"},
        CleanCase{"WhiteSpaceControls", "a\tb\nc\vd\fe\rf", "a b c d e f"},
        CleanCase{"OtherC0Removed",
                  std::string("a\x01\x07\x08", 4) + std::string(1, '\0') +
                      "\x1f" + "b",
                  "ab"},
        CleanCase{"Colour", kEsc + "[31mred" + kEsc + "[0m text", "red text"},
        CleanCase{"CsiWithParametersAndIntermediates",
                  "a" + kEsc + "[?1049;2 qb", "ab"},
        CleanCase{"OscTitleBel",
                  "before" + kEsc + "]0;evil title\x07" + "after",
                  "beforeafter"},
        CleanCase{"OscTitleEscBackslash",
                  "before" + kEsc + "]0;title" + kEsc + "\\after",
                  "beforeafter"},
        CleanCase{"OscHyperlink",
                  kEsc + "]8;;http://x" + kEsc + "\\link" + kEsc + "]8;;" +
                      kEsc + "\\",
                  "link"},
        // An ESC inside a string that is not followed by a backslash does not
        // end it; the string goes on to its terminator.
        CleanCase{"EscInsideStringDoesNotEndIt",
                  "a" + kEsc + "]0;x" + kEsc + "[31my\x07" + "b", "ab"},
        CleanCase{"StringEndedByC1St", "a" + kEsc + "Pdata\u009c" + "b", "ab"},
        CleanCase{"SevenBitStringIntroducers",
                  kEsc + "Xs\x07" + kEsc + "^p\x07" + kEsc + "_a\x07" + "ok",
                  "ok"},
        CleanCase{"UnterminatedCsiAtEnd", "keep me" + kEsc + "[", "keep me"},
        CleanCase{"UnterminatedCsiParameters", "keep" + kEsc + "[12;3", "keep"},
        CleanCase{"UnterminatedOscRemovesToEnd",
                  "keep" + kEsc + "]0;title and the rest", "keep"},
        CleanCase{"EscAtEnd", "keep" + kEsc, "keep"},
        // Any other escape: intermediates, then one character whatever it is.
        CleanCase{"EscLineFeed", "a" + kEsc + "\nb", "ab"},
        CleanCase{"EscCharsetDesignation", "a" + kEsc + "(Bb", "ab"},
        CleanCase{"EscIntermediatesToEnd", "a" + kEsc + "( ", "a"},
        CleanCase{"EscMultibyteFinal", "a" + kEsc + "é" + "b", "ab"},
        CleanCase{"C1Csi", "a\u009b31mb", "ab"},
        CleanCase{"C1CsiUnterminated", "a\u009b31;", "a"},
        CleanCase{"C1Osc", "a\u009d0;title\u009c" + std::string("b"), "ab"},
        CleanCase{"C1DcsBel", "a\u0090q\x07" + std::string("b"), "ab"},
        CleanCase{"C1SosEscBackslash", "a\u0098x" + kEsc + "\\b", "ab"},
        CleanCase{"OtherC1AndDelRemoved",
                  "a\u0085\u0080\u009c\x7f" + std::string("b"), "ab"},
        CleanCase{"BidiMarks",
                  "report\u202Efdp.exe \u200E\u200F\u061C\u202A\u202B\u202C"
                  "\u202D\u2066\u2067\u2068\u2069x",
                  "reportfdp.exe x"},
        CleanCase{"RightToLeftLettersKept", "שלום مرحبا", "שלום مرحبا"},
        // Bytes that are not UTF-8 read as U+FFFD, which is output; a C1
        // control written as a lone byte is such a byte.
        CleanCase{"InvalidUtf8",
                  "a\xff"
                  "b\x9b"
                  "c\xc3",
                  "a\uFFFDb\uFFFDc\uFFFD"},
        CleanCase{"OverlongEscIsNotEsc", "a\xc0\x9b[31m", "a\uFFFD\uFFFD[31m"},
        CleanCase{"ReplacementCharKept", "a\uFFFDb", "a\uFFFDb"}),
    [](const ::testing::TestParamInfo<CleanCase>& info) {
      return std::string(info.param.name);
    });

// The result never holds a control character or a bidirectional mark: every
// pair of single bytes and interesting characters, followed by each of the
// interesting ones.
TEST(CleanTest, NoControlsRemain) {
  auto safe = [](const std::string& s) {
    for (size_t i = 0; i < s.size();) {
      Rune r = DecodeRune(s, i);
      if (r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F) ||
          r.value == 0x202E || r.value == 0x200F)
        return false;
      i += r.width;
    }
    return true;
  };
  const std::vector<std::string> interesting = {
      "\x1b",   "[",      "]",      "\x07", "\\", "a",    "\n",
      "\u009b", "\u009c", "\u202e", "\xc2", "P",  "\x7f", "m"};
  std::vector<std::string> pieces = interesting;
  for (int b = 0; b < 256; ++b) pieces.push_back(std::string(1, char(b)));
  for (const auto& x : pieces) {
    for (const auto& y : pieces) {
      for (const auto& z : interesting) {
        std::string in = x + y + z;
        EXPECT_TRUE(safe(Clean(in))) << Quote(in);
      }
    }
  }
}

struct Named {
  std::string name;
};

}  // namespace
}  // namespace qo::termtext

template <>
struct fmt::formatter<qo::termtext::Named> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qo::termtext::Named& n, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(n.name, ctx);
  }
};

namespace qo::termtext {
namespace {

TEST(FprintfTest, CleansTextArgumentsOnly) {
  StringWriter out;
  std::string name = "\x1b[31mred\x1b[0m";
  Error err = Error::New("bad\rline\x1b]0;t\x07");
  ASSERT_TRUE(Fprintf(out, "{} {} {} {} {} {} {}|\t{}\n", name,
                      std::string_view("a\nb"), "c\td", err, Q("q\x1b[1m\n"),
                      42, -1.5, true)
                  .has_value());
  // The format's own tab and line feed stay; the arguments' go.
  EXPECT_EQ(out.str(), "red a b c d bad line \"q \" 42 -1.5|\ttrue\n");
}

TEST(FprintfTest, CleansValuesThatFormatThemselvesAndCharacters) {
  EXPECT_EQ(Sprintf("[{}] [{}] [{:>6}]", Named{"x\x1b[2Jy"}, '\x1b', "a\tb"),
            "[xy] [] [   a b]");
}

TEST(FprintfTest, NumberFormatSpecsStillApply) {
  EXPECT_EQ(Sprintf("{:04d} {:x} {:.2f}", 7, 255, 1.0), "0007 ff 1.00");
}

TEST(FprintfTest, FormatSpecTheCleanedTextRefusesIsAnError) {
  // A spec that the original type takes but a text does not.
  StringWriter out;
  auto status = Fprintf(out, "{:d}", '\x41');
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(Sprintf("x{:d}\x1b", 'A'), "x{:d}");
}

TEST(FprintfTest, WriteErrorIsReturned) {
  struct Failing : Writer {
    Status Write(std::string_view) override {
      return Fail(Error::New("disk full"));
    }
  } failing;
  auto status = Fprintf(failing, "{}\n", "x");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "disk full");
}

}  // namespace
}  // namespace qo::termtext
