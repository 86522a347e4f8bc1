// PEM text (RFC 7468): writing one block of DER and reading the blocks of
// one type out of a bundle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qo::crypto {

// "-----BEGIN <type>-----", the standard base64 of `der` in lines of 64
// characters, "-----END <type>-----", each line ending in a line feed.
std::string PEMBlock(std::string_view type, std::string_view der);

// The contents of the bundle's blocks of exactly this type, in order.
// Blocks of other types and the text between blocks are skipped; the
// reading stops at a block that does not decode.
std::vector<std::string> PEMBlocks(std::string_view bundle,
                                   std::string_view type);

}  // namespace qo::crypto
