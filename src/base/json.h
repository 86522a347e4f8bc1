// JSON printed as the program's output and logs show it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qo {

using Json = nlohmann::ordered_json;

// Two blanks of indentation per level, members in their insertion order,
// empty objects and arrays as {} and [], no final line break. Strings are
// escaped as Go's encoding/json does: \" \\ \n \r \t, other control
// characters as \u00XX, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 and \u2029, invalid UTF-8 as \ufffd. Floating-point
// numbers in the shortest form that reads back, as Go writes them; NaN and
// infinities (which Go refuses) as null. Binary values as standard base64
// strings, as Go writes a []byte.
std::string FormatJSON(const Json& value);

// One line with a blank after each colon and each comma:
// {"key": "value", "n": 1}. The same string escapes.
std::string FormatJSONInline(const Json& value);

// No blanks at all: {"key":"value","n":1}. The same string escapes.
std::string FormatJSONCompact(const Json& value);

}  // namespace qo
