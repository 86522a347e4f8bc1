// The entry point of qo: the whole program. Built as qo-core, it runs behind
// the launcher qo (src/launcher/); built as qo, it is the whole program alone.
#include "commands/program.h"
#include "frame/system.h"

int main(int argc, char** argv) {
#ifdef QO_BEHIND_LAUNCHER
  qo::frame::SetLauncherSuffix("-core");
#endif
  return qo::commands::Program(argc, argv);
}
