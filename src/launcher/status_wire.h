// The daemon's status answer in the protobuf wire format, read and written
// without the schema, so that the launcher can ask a running daemon for its
// status itself.
//
// The reader is strict: anything the generated reader might read otherwise
// (a field it does not know, a known field in another wire type, text that
// is not UTF-8, a truncated or overlong varint, a length past the end)
// gives nullopt, and the caller leaves the command to the core.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/daemon_status_data.h"

namespace qo::launcher {

// Answers larger than this are not read (the core reads them).
inline constexpr size_t kMaxStatusBytes = 1 << 20;

std::optional<commands::DaemonStatusView> DecodeStatus(std::string_view bytes);

// The answer as the daemon would encode it (fields at their default left
// out); the tests' and fuzzer's half of a round trip.
std::string EncodeStatus(const commands::DaemonStatusView& status);

}  // namespace qo::launcher
