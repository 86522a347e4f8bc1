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



// Installation and updates.
Status RunUninstall(Invocation& i, Args a) { return Later(i, a); }
Status RunUpdate(Invocation& i, Args a) { return Later(i, a); }
Status RunMSIInstall(Invocation& i, Args a) { return Later(i, a); }
Status RunMSIUninstall(Invocation& i, Args a) { return Later(i, a); }
Status RunMSIUndoInstall(Invocation& i, Args a) { return Later(i, a); }
Status RunPkgInstall(Invocation& i, Args a) { return Later(i, a); }
Status RunPkgUninstall(Invocation& i, Args a) { return Later(i, a); }

// Record kinds.
Status RunTOTPCode(Invocation& i, Args a) { return Later(i, a); }
Status RunKeyCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunKeySign(Invocation& i, Args a) { return Later(i, a); }
Status RunKeySignMulti(Invocation& i, Args a) { return Later(i, a); }
Status RunKeyPub(Invocation& i, Args a) { return Later(i, a); }
Status RunX509Create(Invocation& i, Args a) { return Later(i, a); }
Status RunX509Adopt(Invocation& i, Args a) { return Later(i, a); }
Status RunX509Sign(Invocation& i, Args a) { return Later(i, a); }

// OpenPGP keys.
Status RunOpenPGPCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPAddSubkey(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPRevokeSubkey(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPAddUID(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPRevokeUID(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPSetPrimaryUID(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPSetExpiry(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPExport(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPSign(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPDecrypt(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPEncrypt(Invocation& i, Args a) { return Later(i, a); }
Status RunOpenPGPVerify(Invocation& i, Args a) { return Later(i, a); }

// SSH authorities and certificates.
Status RunSSHCACreate(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHAuthorityCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHPrincipalCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHMint(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHExport(Invocation& i, Args a) { return Later(i, a); }
Status RunSSHAgentCert(Invocation& i, Args a) { return Later(i, a); }

// Signers.
Status RunWalletCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunWalletSign(Invocation& i, Args a) { return Later(i, a); }
Status RunCRXCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunCRXSign(Invocation& i, Args a) { return Later(i, a); }
Status RunEIFCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunEIFSign(Invocation& i, Args a) { return Later(i, a); }
Status RunSAMLIDPCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunAppleCodesign(Invocation& i, Args a) { return Later(i, a); }
Status RunAppleProductsign(Invocation& i, Args a) { return Later(i, a); }

// Connected apps and identity federation.
Status RunWIFCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunAppCreate(Invocation& i, Args a) { return Later(i, a); }
Status RunAppSignIn(Invocation& i, Args a) { return Later(i, a); }
Status RunToken(Invocation& i, Args a) { return Later(i, a); }

// Secrets for a child command.
Status RunRun(Invocation& i, Args a) { return Later(i, a); }

// AWS and Azure.
Status RunAWSConfigure(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSLogin(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSCredentialProcess(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSEnv(Invocation& i, Args a) { return Later(i, a); }
Status RunAWSLogout(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureConfigure(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureLogin(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureEnv(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureToken(Invocation& i, Args a) { return Later(i, a); }
Status RunAzureLogout(Invocation& i, Args a) { return Later(i, a); }

}  // namespace qo::commands
