// Durations as text, in Go's forms.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace qo {

// `from` plus `d`, saturated: a duration too long to add (Duration::max(),
// "2562047h") means "without end", never an instant that wrapped around.
inline SteadyTime SaturatingAdd(SteadyTime from, Duration d) {
  if (d > SteadyTime::max() - from) return SteadyTime::max();
  return from + d;
}

// Go's time.Duration.String: "20m0s", "1h30m0s", "1.5s", "500ms", "1µs",
// "2ns", "0s", "-1m30s".
std::string FormatDuration(Duration duration);

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit: ns, us, µs (U+00B5),
// μs (U+03BC), ms, s, m, h ("90s", "1h30m", "1.5h", "-5m", "0"). Errors read
// as Go's: time: invalid duration "x", time: missing unit in duration "20",
// time: unknown unit "d" in duration "1d". The texts are quoted as Go's time
// package quotes them: bytes outside printable ASCII as \xNN ("1\xc2\xb5x").
Result<Duration> ParseDuration(std::string_view text);

}  // namespace qo
