// Flag words for the values of an API enum: a value's name less a fixed
// prefix, in lower case, with "-" for "_". The words come from the enum's
// descriptor, so a value added to the schema becomes a word without change
// here; the value 0 (unspecified) is never a word.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/result.h"

namespace qo::commands {

// The number of the value that `word` names: the prefix, then the word with
// every "-" written "_" and upper-cased. Fails with "--<flag> %q: want
// <the words joined by ", ">".
Result<int> EnumWord(std::string_view flag, std::string_view word,
                     std::string_view prefix,
                     const google::protobuf::EnumDescriptor& type);

// The words of the enum's values other than 0, by number.
std::vector<std::string> EnumWords(std::string_view prefix,
                                   const google::protobuf::EnumDescriptor& type);

}  // namespace qo::commands
