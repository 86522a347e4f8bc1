// The entry point of qo-develop, the test twin of qo: the same program with
// the development tables switched on, so that tests and demos can point it at
// a local server (server.url, server.ca_file, --env local). It is built with
// the tests and never installed or shipped.
#include "commands/program.h"
#include "frame/config.h"
#include "frame/env.h"
#include "frame/system.h"

int main(int argc, char** argv) {
#ifdef QO_BEHIND_LAUNCHER
  qo::frame::SetLauncherSuffix("-core");
#endif
  return qo::commands::Program(argc, argv, [] {
    qo::env::EnableDevelopEnvironments();
    qo::config::EnableDevelopKeys();
  });
}
