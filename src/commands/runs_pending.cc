// The run functions whose commands are not built yet: each answers with the
// not-implemented failure. A command's function leaves this file when the
// command is built.

#include <span>
#include <string>

#include "commands/runs.h"
#include "frame/root.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

Status Later(Invocation& i, Args a) { return frame::NotBuiltYet(i, a); }

}  // namespace




// Record kinds.


// Signers.

// AWS and Azure.

}  // namespace qo::commands
