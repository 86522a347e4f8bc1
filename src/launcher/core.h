// The launcher's side of the split program: the executable that users run
// holds the command table, the parser, `version`, help and completion, and
// none of the service schema; every other command runs in the core program
// beside it ("<launcher>-core"), which the launcher executes with the same
// command line. A command that needs nothing of the schema therefore pays
// nothing for loading and relocating it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qo::launcher {

// The GNU build id of an ELF file (lower-case hex), read from its program
// headers' notes; an error when the bytes are no ELF file or carry none.
Result<std::string> BuildID(std::string_view elf);

// Reads the ELF headers and notes of the open file `fd` (at most a few
// pages) and gives its build id.
Result<std::string> FileBuildID(int fd);

// The core's path for a launcher at `launcher_path`: the same folder, the
// name `core_name`.
std::string CorePath(std::string_view launcher_path, std::string_view core_name);

// Executes the core at `path` with `argv` and the process's environment
// after checking that it is a regular file whose build id is `want_id`;
// returns only with the reason it could not.
Error ExecCore(const std::string& path, std::string_view want_id, char** argv);

}  // namespace qo::launcher
