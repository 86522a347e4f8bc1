// The macOS managed preferences that an administrator sets for qo: whether
// the update notice is turned off. The property lists are read with
// libplist, loaded on first use.
#pragma once

#include <optional>
#include <string_view>

namespace qo::frame {

// The value of a managed boolean in the property list at `path`: a boolean
// itself, a number not zero, or the text yes/true or no/false (trimmed, any
// case). nullopt when the file does not read as a dictionary, the key is
// missing, or the value is of another kind.
std::optional<bool> ManagedBool(std::string_view path, std::string_view key);

// Whether a managed preference turns the update notice off: the user's file
// (when the name is a plain name) decides, else the machine's, each under
// root/Library/Managed Preferences.
bool NoticeOff(std::string_view root, std::string_view user);

}  // namespace qo::frame
