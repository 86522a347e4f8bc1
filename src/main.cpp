// The entry point of qo.
#include "commands/daemon_report.h"
#include "commands/tables.h"
#include "commands/tree.h"
#include "frame/root.h"
#include "vault/resourcekind.h"

int main(int argc, char** argv) {
  // The built-in registry is linted before anything else runs.
  qo::resourcekind::StartUp();
  static constexpr qo::frame::CommandTable kTable{
      qo::commands::Tree, qo::commands::RootGroups, qo::commands::GlobalFlags,
      qo::commands::ExplainRefusal};
  return qo::frame::Main(argc, argv, kTable);
}
