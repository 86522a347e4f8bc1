// The entry point of qo: the launcher, which runs `version`, help and
// completion itself and hands every other command to qo-core beside it.
#include "launcher/launch.h"
#include "launcher_core_id.h"

int main(int argc, char** argv) {
  return qo::launcher::Launch(argc, argv, "qo-core", QO_CORE_BUILD_ID, nullptr);
}
