#include "commands/program.h"

#include <cstdio>

#include "commands/daemon_report.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "daemon/backend.h"
#include "engine/account/account.h"
#include "engine/maker.h"
#include "frame/logging.h"
#include "frame/root.h"
#include "frame/system.h"
#include "frame/versiongate.h"
#include "install/msi.h"
#include "integrations/form.h"
#include "install/pkg_host.h"
#include "platform/fastexit.h"
#include "signin/serviceaccount.h"
#include "vault/resourcekind.h"

namespace qo::commands {
namespace {

// Ends the process once the command is done. Commands write to the
// descriptors without buffers, so exit has nothing of theirs to flush; stdio's
// own buffers are flushed here, and the exit-time destructors (one for each of
// the schema's default instances, and the statics the program keeps until the
// end on purpose) are skipped, and the unmapping of the program's memory
// happens after the caller has the exit status. Sanitizer builds return
// instead, so that the leak check still runs at exit.
int End(int code) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return code;
#else
  std::fflush(nullptr);
  platform::FastExit(code);
#endif
}

}  // namespace

int Program(int argc, char** argv, void (*prepare)()) {
  // Until a command's logger takes them, linked libraries' own messages are
  // dropped rather than printed on the terminal.
  logging::RouteLibraryLogs(nullptr);
  logging::RouteProtobufLogs();
  // The built-in registry is linted before anything else runs.
  resourcekind::StartUp();
  if (prepare != nullptr) prepare();
  // Under QO_SERVICE_ACCOUNT the in-process engine acts as the account that
  // the environment names.
  daemon::SetServiceAccountHook([](frame::Invocation& inv, const scope::Paths& paths) {
    return signin::EngineServiceAccount(inv, paths, account::ID);
  });
  daemon::SetEngineMaker(engine::MakeEngine);
  frame::SetRealPkgHost([] {
    return std::make_shared<const install::PkgHost>(install::NewPkgHost());
  });
  frame::SetRealMSIHost(install::NewMSIHost);
  frame::SetRealForm(integrations::Run);
  static constexpr frame::CommandTable kTable{Tree, RootGroups, GlobalFlags, ExplainRefusal,
                                              frame::VersionRefusal};
  return End(frame::Main(argc, argv, kTable));
}

}  // namespace qo::commands
