// The entry point of the test twin qo-develop (see src/main_develop.cpp): the
// launcher with the development tables, handing its commands to
// qo-develop-core beside it.
#include "frame/config.h"
#include "frame/env.h"
#include "launcher/launch.h"
#include "launcher_core_id.h"

int main(int argc, char** argv) {
  return qo::launcher::Launch(argc, argv, "qo-develop-core", QO_CORE_BUILD_ID, [] {
    qo::env::EnableDevelopEnvironments();
    qo::config::EnableDevelopKeys();
  });
}
