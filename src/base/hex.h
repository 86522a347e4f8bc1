// Hexadecimal text of bytes, and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qo {

// Two digits a byte, lower case unless `upper`.
std::string HexEncode(std::string_view bytes, bool upper = false);
// Pairs of digits of either case; nullopt for an odd length or another
// character.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace qo
