// Checking that an SSH agent endpoint answers.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace qo::sshagent {

// Dials the agent socket at `path` within 2 s (less when `ctx` ends sooner)
// and asks it for its key listing under the same deadline. Success: a
// well-formed listing came back (the keys are not used). Failures: the
// dialler's error as it stands, or "listing keys through %s: %w".
Status Probe(const Context& ctx, std::string_view path);

}  // namespace qo::sshagent
