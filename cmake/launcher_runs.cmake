# Writes the launcher's run functions (OUT) from the command table's list of
# them (RUNS, src/commands/runs.h): every one but `version` and `daemon
# status` (src/launcher/launch.cc) stands for a command that runs in the core
# program, which the launcher hands the command line to before a run function
# is reached.
file(READ ${RUNS} text)
string(REGEX MATCHALL "Status (Run[A-Za-z0-9_]+)\\(" found "${text}")
set(body "// Generated from src/commands/runs.h by cmake/launcher_runs.cmake.\n")
string(APPEND body "#include \"commands/runs.h\"\n\nnamespace qo::commands {\n\n")
foreach(match ${found})
  string(REGEX REPLACE "Status (Run[A-Za-z0-9_]+)\\(" "\\1" name "${match}")
  if(name STREQUAL "RunVersion" OR name STREQUAL "RunDaemonStatus")
    continue()
  endif()
  string(APPEND body "Status ${name}(frame::Invocation&, std::span<const std::string>) {\n"
                     "  return Failf(\"this command runs in the core program\");\n}\n")
endforeach()
string(APPEND body "\n}  // namespace qo::commands\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL body)
  file(WRITE ${OUT} "${body}")
endif()
