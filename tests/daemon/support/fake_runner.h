// A command runner for tests: records every command line and fails the ones
// it is told to.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/exec.h"

namespace qo::testing {

class FakeRunner : public platform::Runner {
 public:
  Status Run(const Context& ctx, std::string_view name,
             const std::vector<std::string>& args) override;

  // The command lines run so far, each as its words joined by blanks.
  std::vector<std::string> calls;
  // Command lines (words joined by blanks) that fail with the given text.
  std::map<std::string, std::string> failures;
  // Command lines that fail as a tool that ended with the given exit status
  // ("exit status N", with the runner's exit-status payload).
  std::map<std::string, int> exit_codes;
  // Called with each command before its result is decided, for example to
  // copy a file the command names before the caller removes it.
  std::function<void(std::string_view name,
                     const std::vector<std::string>& args)>
      on_run;
  // When set, systemctl's enable and disable (also with --global, never
  // with --now) run for real as systemctl --root=<this>, which changes only
  // the unit links below that folder; every other systemctl line is only
  // recorded.
  std::string systemctl_root;
};

}  // namespace qo::testing
