// The released secret inside the opened plaintext of a release.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qo::engine {

// The release carries no secret: the plaintext is empty, or its value is.
inline constexpr Sentinel kErrNoReleasedValue{"the release carries no value"};

// Decodes the plaintext as one
// quellora.enclaveservices.threshold.v2.ReleaseResult and gives its value,
// unchanged. Other fields, known or not, are ignored. Every failure reads
// "decoding the released secret: %w": bytes that do not decode; an empty
// plaintext ("the release is empty"); a plaintext of fields this program
// does not know and no value ("the release holds only unknown fields"); a
// release whose value is absent or empty (kErrNoReleasedValue). No empty
// secret is ever handed on.
Result<std::string> DecodeReleasedSecret(std::string_view plaintext);

}  // namespace qo::engine
