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
Status RunAWSConfigure(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSLogin(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSCredentialProcess(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSEnv(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSLogout(Invocation& i, Args a) { return Later(i, a); }

}  // namespace qo::commands
