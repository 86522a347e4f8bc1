#include "commands/file_output.h"

namespace qo::commands {

std::string OutPathFor(std::string_view out, std::string_view input,
                       std::string_view ending) {
  if (!out.empty()) return std::string(out);
  size_t dot = input.rfind('.');
  size_t separator = input.find_last_of("/\\");
  std::string_view stem = input;
  if (dot != std::string_view::npos &&
      (separator == std::string_view::npos || dot > separator)) {
    stem = input.substr(0, dot);
  }
  return std::string(stem) + std::string(ending);
}

std::string OutPath(const frame::Invocation& inv, std::string_view input,
                    std::string_view ending) {
  return OutPathFor(inv.FlagValue("out"), input, ending);
}

}  // namespace qo::commands
