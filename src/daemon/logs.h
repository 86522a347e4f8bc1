// Reading the daemon's log: its last lines, and following what is appended.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::daemon {

// The longest line kept whole, its end included; the rest of a longer line
// is dropped (the line is kept cut) and reading goes on.
inline constexpr size_t kMaxLogLine = 1 << 20;
// How often FollowFile looks for new bytes.
inline constexpr Duration kFollowTick = std::chrono::milliseconds(250);

// The last n lines of the input (all when n is 0). A line ends at a newline;
// a carriage return before it is dropped; a last line without a newline
// counts. A read error ends the reading: the lines so far are the answer.
std::vector<std::string> LastLines(Reader& input, size_t n);

// Copies what is appended to the open file `fd` (from its current position)
// to `out`, one cleaned line at a time, until the context ends (success).
// A file that shrinks below the position (truncated or replaced in place)
// is read again from its start. A failure is "reading the log: %w".
Status FollowFile(const Context& ctx, int fd, Writer& out,
                  Duration tick = kFollowTick);

}  // namespace qo::daemon
