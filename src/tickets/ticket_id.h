// How a ticket of the vault use service is named on this device: the
// service's raw ticket id becomes the id that commands show and take back,
// and the name of its record in the secure store.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "frame/fsutil.h"

namespace qo::tickets {

// The longest raw ticket id that a record can be kept under: its entry's
// file is named by two hex digits a byte and ".enc", and that name, with
// the temporary name of its atomic write, must fit the file system.
inline constexpr size_t kMaxTicketIDBytes = (fsutil::kMaxWritableName - 4) / 2;

// The unpadded base64url form of the raw id.
std::string TicketID(std::string_view raw);
// "tickets/" and the lower-case hex of the raw id.
std::string EntryName(std::string_view raw);
// The raw id of a ticket id: canonical unpadded base64url of 1 to
// kMaxTicketIDBytes bytes.
// Anything else is invalid_argument "%q is not a ticket id".
Result<std::string> ParseTicketID(std::string_view text);

}  // namespace qo::tickets
