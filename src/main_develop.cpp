// The entry point of qo-develop, the test twin of qo: the same program with
// the development tables switched on, so that tests and demos can point it at
// a local server (server.url, server.ca_file, --env local). It is built with
// the tests and never installed or shipped.
#include "commands/daemon_report.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "daemon/backend.h"
#include "engine/account/account.h"
#include "engine/maker.h"
#include "frame/config.h"
#include "frame/env.h"
#include "frame/root.h"
#include "signin/serviceaccount.h"
#include "vault/resourcekind.h"

int main(int argc, char** argv) {
  qo::resourcekind::StartUp();
  qo::env::EnableDevelopEnvironments();
  qo::config::EnableDevelopKeys();
  // As in qo: under QO_SERVICE_ACCOUNT the in-process engine acts as the
  // account that the environment names.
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
