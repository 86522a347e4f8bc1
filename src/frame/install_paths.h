// Where the installers put qo: Homebrew's cellar and cask folders, the path
// that outlives an update, and the program that machine-wide units name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qo::frame {

struct System;

// A program in a Homebrew cellar (links resolved:
// <prefix>/Cellar/<formula>/<version>/bin/<name>): the formula, and
// <prefix>/opt/<formula>/bin/<name> when that names the same file (else
// empty). nullopt for any other place.
struct HomebrewProgram {
  std::string formula;
  std::string lasting;
};
std::optional<HomebrewProgram> HomebrewInstall(std::string_view program);

// Both paths exist and name the same file (links followed).
bool SamePath(std::string_view a, std::string_view b);

// This program's path from the seam; for a Homebrew program outside Windows
// the stable opt path instead of the versioned one.
Result<std::string> LastingExecutable(const System& sys);

// The path with its links resolved, or the path itself when that fails.
std::string MachineExecutable(std::string_view path);

// The Homebrew prefixes, in the order they are looked at.
inline constexpr std::string_view kHomebrewPrefixes[] = {"/opt/homebrew",
                                                         "/usr/local"};

// Whether root/<prefix>/Caskroom/quellora exists for some prefix.
bool CaskInstalled(std::string_view root);

// The first of /opt/homebrew/Caskroom/quellora and
// /usr/local/Caskroom/quellora that is a folder below root (a link does not
// count), without the root; empty when neither is.
std::string BrewCaskroom(std::string_view root);

}  // namespace qo::frame
