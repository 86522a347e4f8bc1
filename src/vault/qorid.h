// qor identifiers ("qor:<deployment>:<type>:<id>/<id>...") and vault ids
// (base62 text of exactly 12 bytes). Pure functions: no state, no locks, no
// input or output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace qo::qorid {

// Every shape error of ParseQOR and the length error of a vault id.
inline constexpr Sentinel kErrInvalidFormat{"invalid qor format"};
// A qor identifier of another type than the one expected.
inline constexpr Sentinel kErrWrongType{"wrong resource type"};

// The length in bytes that a vault id decodes to.
inline constexpr size_t kVaultIDBytes = 12;

struct QOR {
  std::string deployment;        // the second field, never compared
  std::vector<std::string> ids;  // the fourth field split on every "/"
};

// Splits `text` into its four fields and checks the type word against
// `type` and the number of identifiers against `count`. Empty identifiers
// pass: callers that need them filled check that themselves.
Result<QOR> ParseQOR(std::string_view text, std::string_view type,
                     size_t count);

// The type word of a qor identifier, or empty text for anything else.
std::string KindOf(std::string_view text);

// The text after the last "/", else after the last ":", else empty.
std::string LastSegment(std::string_view text);

// Base62 as the service writes vault ids: the first character carries the
// least significant bits; the values 30 and 31 carry 5 bits, the last
// character only its significant bits, any other 6.
Result<std::string> DecodeBase62(std::string_view text);

// Tests the form of a vault id and gives its 12 bytes. The bytes hold a
// snowflake and a 32-bit value in a mixed form that this program never
// needs, so they are left mixed.
Result<std::string> DecodeObfuscatedSnowflake(std::string_view text);

}  // namespace qo::qorid
