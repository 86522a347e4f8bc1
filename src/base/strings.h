// Text helpers that the program's messages rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qo {

// Go's %q of a string (strconv.Quote): double quotes; \a \b \f \n \r \t \v,
// \\ and \" escaped; a printable rune (letters, marks, numbers, punctuation,
// symbols and the ASCII space) kept; any other rune as \xNN (below 0x80),
// \uNNNN or \UNNNNNNNN; a byte that is not valid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// Go's %q of a list of strings: ["a" "b c"].
std::string QuoteList(const std::vector<std::string>& items);

// A fmt argument that prints its text quoted as Quote does:
// fmt::format("unknown key {}", Q(name)).
struct Q {
  explicit Q(std::string_view t) : text(t) {}
  std::string_view text;
};

// Reads one UTF-8 code point at `pos`; an invalid or truncated sequence reads
// as U+FFFD with a width of one byte (as Go's utf8.DecodeRuneInString).
struct Rune {
  char32_t value;
  size_t width;
};
Rune DecodeRune(std::string_view text, size_t pos);
void AppendRune(std::string& out, char32_t rune);
bool IsValidUtf8(std::string_view text);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);
std::string ToLowerAscii(std::string_view text);
// Equal but for the case of ASCII letters.
bool EqualFoldAscii(std::string_view a, std::string_view b);
std::string ToUpperAscii(std::string_view text);
std::vector<std::string> Split(std::string_view text, std::string_view sep);
std::string Join(const std::vector<std::string>& items, std::string_view sep);
bool HasPrefix(std::string_view text, std::string_view prefix);
bool HasSuffix(std::string_view text, std::string_view suffix);
// Every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string_view text, std::string_view from,
                       std::string_view to);

// The shortest decimal digits that read back as a finite double:
// value = (negative ? -1 : 1) * d.ddd... * 10^exponent, digits "d ddd...".
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDecimal ShortestDigits(double value);

// Go's %v of a float64 (strconv.FormatFloat with 'g' and the shortest
// digits): the exponent form ("1e+06", "1.5e-05") below 1e-4 and from 1e6.
std::string FormatFloatG(double value);

}  // namespace qo

template <>
struct fmt::formatter<qo::Q> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const qo::Q& q, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qo::Quote(q.text), ctx);
  }
};
