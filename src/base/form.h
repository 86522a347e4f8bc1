// URL-encoded forms and queries ("a=1&b=x+y"), as HTML forms and OAuth
// endpoints use them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qo::form {

// Values by key; a key may carry several.
using Values = std::map<std::string, std::vector<std::string>>;

// Escapes for a query component: letters, digits and "-_.~" stay, a blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);

// Escapes for a URL path segment: letters, digits and "-_.~$&+:=@" stay,
// every other byte (a blank, "/") becomes "%XX" (upper-case hex).
std::string PathEscape(std::string_view segment);

// The reverse of QueryEscape: "+" is a blank and "%XX" a byte; nullopt for a
// bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// Keys in ascending byte order, each value escaped: "a=1&a=2&b=x+y".
std::string Encode(const Values& values);

// The pairs of a query, split at "&"; "+" is a blank and "%XX" a byte. A
// pair that does not decode (a bad escape, a ";" in it) is left out, and
// `malformed` (when given) is set.
Values ParseQuery(std::string_view query, bool* malformed = nullptr);

// The first value of the key, or empty.
std::string First(const Values& values, std::string_view key);

}  // namespace qo::form
