// Where a command that turns an input file into another writes its output.
#pragma once

#include <string>
#include <string_view>

#include "frame/invocation.h"

namespace qo::commands {

// The running command's --out when set, else the input path with its
// extension (a dot in its last element, after the last "/" or "\") replaced
// by `ending`, or `ending` appended when the last element has none.
std::string OutPath(const frame::Invocation& inv, std::string_view input,
                    std::string_view ending);

// The same rule for a given --out value.
std::string OutPathFor(std::string_view out, std::string_view input,
                       std::string_view ending);

}  // namespace qo::commands
