// Unicode helpers of the connected-app rules, on ICU: simple case folding
// and lower-casing code point by code point (an invalid byte reads as
// U+FFFD, one byte wide).
#pragma once

#include <string>
#include <string_view>

namespace qo::unicodetext {

// Equal under simple case folding, code point by code point (U+017F folds
// to "s" and U+212A to "k", so the byte lengths may differ).
bool EqualFold(std::string_view a, std::string_view b);
// Each code point by u_tolower (U+212A becomes "k"; U+017F stays).
std::string ToLower(std::string_view text);
// ToLower(text).starts_with(prefix), lowering only as far as the prefix.
bool LowerStartsWith(std::string_view text, std::string_view prefix);
// The number of code points, an invalid byte counting as one.
size_t RuneCount(std::string_view text);

}  // namespace qo::unicodetext
