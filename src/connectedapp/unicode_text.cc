#include "connectedapp/unicode_text.h"

#include <unicode/uchar.h>

#include "base/strings.h"

namespace qo::unicodetext {

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    if (ra.value != rb.value &&
        u_foldCase(static_cast<UChar32>(ra.value), U_FOLD_CASE_DEFAULT) !=
            u_foldCase(static_cast<UChar32>(rb.value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

namespace {

// Appends the lowered code point at `i` and returns its width in `text`.
size_t AppendLower(std::string& out, std::string_view text, size_t i) {
  Rune r = DecodeRune(text, i);
  if (r.value < 0x80) {
    char c = text[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  } else if (r.value == 0xFFFD && r.width == 1) {
    out.push_back(text[i]);  // an invalid byte stays as it is
  } else {
    AppendRune(out, static_cast<char32_t>(
                        u_tolower(static_cast<UChar32>(r.value))));
  }
  return r.width;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) i += AppendLower(out, text, i);
  return out;
}

bool LowerStartsWith(std::string_view text, std::string_view prefix) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < prefix.size();) {
    i += AppendLower(out, text, i);
    size_t n = std::min(out.size(), prefix.size());
    if (out.compare(0, n, prefix, 0, n) != 0) return false;
  }
  return out.size() >= prefix.size();
}

size_t RuneCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) i += DecodeRune(text, i).width;
  return count;
}

}  // namespace qo::unicodetext
