#include "launcher/launch.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/daemon_status_view.h"
#include "commands/runs.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "frame/root.h"
#include "daemon/service/autostart.h"
#include "launcher/core.h"
#include "launcher/daemon_status.h"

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

// The failure to hand over, or nothing when the core runs.
Error GiveToCore() {
  const Launched& memo = Memo();
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) {
    return Errorf("finding this program's folder: {}", std::strerror(errno));
  }
  std::string path = CorePath(std::string_view(self, static_cast<size_t>(n)),
                              memo.core_name);
  return ExecCore(path, memo.core_id, memo.argv);
}

namespace {

// Whether the command line may be one the launcher runs itself: its first
// word is one of the launcher's own commands (or `daemon`, whose status the
// launcher may answer), or a flag (which the parser must read first). Any
// other first word names a command of the core, or none, and the core
// answers it as the launcher would (help and errors included), so the line
// is handed over before the table is built.
bool MayRunHere(int argc, char** argv) {
  if (argc < 2) return true;
  std::string_view first = argv[1];
  if (first.empty() || first[0] == '-') return true;
  for (std::string_view own :
       {"version", "help", "completion", "__complete", "daemon"}) {
    if (first == own) return true;
  }
  return false;
}

}  // namespace

std::optional<Status> HandOver(frame::RunFunc run) {
  if (run == &commands::RunVersion || run == &commands::RunDaemonStatus) {
    return std::nullopt;
  }
  return Fail(GiveToCore());
}

int Launch(int argc, char** argv, std::string_view core_name,
           std::string_view core_id, void (*prepare)()) {
  Launched& memo = Memo();
  memo.argv = argv;
  memo.core_name = core_name;
  memo.core_id = core_id;
  if (!MayRunHere(argc, argv)) {
    Status failed = Fail(GiveToCore());
    std::string line = "qo: " + frame::Message(failed) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return End(1);
  }
  if (prepare != nullptr) prepare();
  using namespace commands;
  static constexpr frame::CommandTable kTable{
      Tree, RootGroups, GlobalFlags, nullptr, nullptr, HandOver};
  return End(frame::Main(argc, argv, kTable));
}

}  // namespace qo::launcher

namespace qo::commands {

// A running daemon's status is printed here; every other case (no daemon,
// an error, an answer the launcher cannot read) is the core's, which runs
// the command again from the start.
Status RunDaemonStatus(frame::Invocation& inv, std::span<const std::string>) {
  Result<scope::Paths> paths = inv.Paths();
  if (!paths) return Fail(launcher::GiveToCore());
  auto [starter, on] = service::StartSource(inv, *paths);
  std::optional<DaemonStatusView> status =
      launcher::AskDaemonStatus(inv.ctx, *paths);
  if (!status) return Fail(launcher::GiveToCore());
  return ShowRunningDaemon(inv, *paths, *status, starter, on);
}

}  // namespace qo::commands
