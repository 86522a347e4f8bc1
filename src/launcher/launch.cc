#include "launcher/launch.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/runs.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "frame/root.h"
#include "launcher/core.h"

namespace qo::launcher {
namespace {

// What Launch remembered for the hand-over.
struct Launched {
  char** argv = nullptr;
  std::string core_name;
  std::string core_id;
};

Launched& Memo() {
  static Launched* const memo = new Launched();
  return *memo;
}

// Ends the process once the command is done (see commands/program.cc: the
// same, for the same reasons).
int End(int code) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return code;
#else
  std::fflush(nullptr);
  ::_exit(code);
#endif
}

}  // namespace

std::optional<Status> HandOver(frame::RunFunc run) {
  if (run == &commands::RunVersion) return std::nullopt;
  const Launched& memo = Memo();
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) {
    return Failf("finding this program's folder: {}", std::strerror(errno));
  }
  std::string path = CorePath(std::string_view(self, static_cast<size_t>(n)),
                              memo.core_name);
  return Fail(ExecCore(path, memo.core_id, memo.argv));
}

int Launch(int argc, char** argv, std::string_view core_name,
           std::string_view core_id, void (*prepare)()) {
  Launched& memo = Memo();
  memo.argv = argv;
  memo.core_name = core_name;
  memo.core_id = core_id;
  if (prepare != nullptr) prepare();
  using namespace commands;
  static constexpr frame::CommandTable kTable{
      Tree, RootGroups, GlobalFlags, nullptr, nullptr, HandOver};
  return End(frame::Main(argc, argv, kTable));
}

}  // namespace qo::launcher
