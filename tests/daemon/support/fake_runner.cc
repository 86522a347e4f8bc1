#include "daemon/support/fake_runner.h"

#include <algorithm>

namespace qo::testing {

Status FakeRunner::Run(const Context&, std::string_view name,
                       const std::vector<std::string>& args) {
  std::string line(name);
  for (const std::string& arg : args) line += " " + arg;
  calls.push_back(line);
  if (on_run) on_run(name, args);
  auto it = failures.find(line);
  if (it != failures.end()) return Fail(Error::New(it->second));
  bool links_only =
      name == "systemctl" && !systemctl_root.empty() &&
      std::find(args.begin(), args.end(), "--now") == args.end() &&
      (std::find(args.begin(), args.end(), "enable") != args.end() ||
       std::find(args.begin(), args.end(), "disable") != args.end());
  if (links_only) {
    std::vector<std::string> real = {"--root=" + systemctl_root};
    real.insert(real.end(), args.begin(), args.end());
    Result<std::string> ran = platform::Output(Context::Background(),
                                               "systemctl", real);
    if (!ran) return Fail(std::move(ran).error());
  }
  auto code = exit_codes.find(line);
  if (code != exit_codes.end()) {
    return Fail(Error::New("exit status " + std::to_string(code->second))
                    .WithPayload(platform::ExitStatus{code->second}));
  }
  return Ok();
}

}  // namespace qo::testing
