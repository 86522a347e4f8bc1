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

// SSH authorities and certificates.
Status RunSSHCACreate(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHAuthorityCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHPrincipalCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHMint(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHExport(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHAgentCert(Invocation& i, Args a) { return Later(i, a); }

// Signers.

// AWS and Azure.
Status RunAzureConfigure(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureLogin(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureEnv(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureToken(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureLogout(Invocation& i, Args a) { return Later(i, a); }

}  // namespace qo::commands
