// The entry point of qo.
#include "commands/daemon_report.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "daemon/backend.h"
#include "engine/account/account.h"
#include "engine/maker.h"
#include "frame/root.h"
#include "signin/serviceaccount.h"
#include "vault/resourcekind.h"

int main(int argc, char** argv) {
  // The built-in registry is linted before anything else runs.
  qo::resourcekind::StartUp();
  // Under QO_SERVICE_ACCOUNT the in-process engine acts as the account that
  // the environment names.
  qo::daemon::SetServiceAccountHook(
      [](qo::frame::Invocation& inv, const qo::scope::Paths& paths) {
        return qo::signin::EngineServiceAccount(inv, paths, qo::account::ID);
      });
  qo::daemon::SetEngineMaker(qo::engine::MakeEngine);
  static constexpr qo::frame::CommandTable kTable{
      qo::commands::Tree, qo::commands::RootGroups, qo::commands::GlobalFlags,
      qo::commands::ExplainRefusal};
  return qo::frame::Main(argc, argv, kTable);
}
