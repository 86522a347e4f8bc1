// The whole program behind the qo executable and its test twin, so that both
// wire the engine, the service account and the command table alike.
#pragma once

namespace qo::commands {

// Lints the built-in registry, runs `prepare` (the twin switches on its
// development tables there), installs the engine maker and the service
// account hook, and runs the command line.
int Program(int argc, char** argv, void (*prepare)() = nullptr);

}  // namespace qo::commands
