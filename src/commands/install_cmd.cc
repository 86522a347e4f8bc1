// The installer commands: qo update, qo uninstall, and the hidden actions
// that the packages run (qo pkg, qo msi).
#include <span>
#include <string>

#include "base/error.h"
#include "commands/runs.h"
#include "frame/invocation.h"
#include "frame/versiongate.h"
#include "install/msi.h"
#include "install/pkg.h"
#include "install/uninstall.h"
#include "platform/exec.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

// The installer that put this copy in place, as the user knows it.
std::string InstallerName(const frame::InstallSource& src) {
  if (!src.formula.empty()) return "Homebrew";
  if (src.cask) return "the Homebrew cask";
  if (src.pkg || src.msi) return "the Quellora installer";
  if (src.deb) return "the Quellora deb";
  if (src.rpm) return "the Quellora rpm";
  if (src.pacman) return "pacman";
  if (src.tarball) return "the Quellora tarball";
  if (src.nix) return "Nix";
  return "";
}

}  // namespace

Status RunUpdate(Invocation& inv, Args) {
  const frame::System& sys = *inv.sys;
  frame::InstallSource src = frame::FindInstallSource(sys);
  if (src.rpm && sys.runner) {
    // A program that rpm does not own came from the tarball; rpm's absence
    // or any other failure says nothing about it.
    Status owned = sys.runner->Run(inv.ctx, "rpm", {"-qf", "/usr/bin/qo"});
    if (!owned && As<platform::ExitStatus>(owned.error())) {
      src = frame::InstallSource{};
      src.tarball = true;
    }
  }
  std::string name = InstallerName(src);
  std::string step = frame::UpdateStep(sys, src);
  if (name.empty()) {
    return Failf("qo cannot tell what installed it. To update, {}", step);
  }
  return Failf("this qo comes from {}: {}", name, step);
}

Status RunUninstall(Invocation& inv, Args) { return install::RunUninstall(inv); }

Status RunPkgInstall(Invocation& inv, Args) { return install::RunPkgInstall(inv); }

Status RunPkgUninstall(Invocation& inv, Args) {
  return install::RunPkgUninstall(inv);
}

Status RunMSIInstall(Invocation& inv, Args) { return install::RunMSIInstall(inv); }
Status RunMSIUninstall(Invocation& inv, Args) {
  return install::RunMSIUninstall(inv);
}
Status RunMSIUndoInstall(Invocation& inv, Args) {
  return install::RunMSIUndoInstall(inv);
}

}  // namespace qo::commands
