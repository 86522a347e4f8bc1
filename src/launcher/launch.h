// The launcher's program (see launcher/core.h).
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "frame/node.h"

namespace qo::launcher {

// The table's hand-over for a launcher whose own command is `version`
// (frame::CommandTable::hand_over): every other run function hands the
// command line given to Launch over to the core.
std::optional<Status> HandOver(frame::RunFunc run);

// Executes the core with the command line given to Launch; returns only
// with the failure to do so.
Error GiveToCore();

// The launcher's whole program: remembers the command line and the core's
// name and build id, runs `prepare` (the test twin's development tables),
// then the command table with the hand-over.
int Launch(int argc, char** argv, std::string_view core_name,
           std::string_view core_id, void (*prepare)());

}  // namespace qo::launcher
