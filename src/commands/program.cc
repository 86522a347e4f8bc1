#include "commands/program.h"

#include "commands/daemon_report.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "daemon/backend.h"
#include "engine/account/account.h"
#include "engine/maker.h"
#include "frame/logging.h"
#include "frame/root.h"
#include "frame/system.h"
#include "install/msi.h"
#include "integrations/form.h"
#include "install/pkg_host.h"
#include "signin/serviceaccount.h"
#include "vault/resourcekind.h"

namespace qo::commands {

int Program(int argc, char** argv, void (*prepare)()) {
  // Until a command's logger takes them, linked libraries' own messages are
  // dropped rather than printed on the terminal.
  logging::RouteLibraryLogs(nullptr);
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
  static constexpr frame::CommandTable kTable{Tree, RootGroups, GlobalFlags, ExplainRefusal};
  return frame::Main(argc, argv, kTable);
}

}  // namespace qo::commands
