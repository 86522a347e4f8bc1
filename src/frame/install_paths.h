// Where the installers put qo: the Homebrew cask folders, and whether a cask
// installed this copy.
#pragma once

#include <string>
#include <string_view>

namespace qo::frame {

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
