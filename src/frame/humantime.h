// Instants worded for people, in the local time zone.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace qo::humantime {

// "9:05 PM", "tomorrow at 9:05 PM", "yesterday at 9:05 PM",
// "Mar 7 at 9:05 PM", "Mar 7, 2027 at 9:05 PM", by the day of t against now.
std::string Local(Time now, Time t);
// Local, with "at " in front when it begins with a digit (the same day).
std::string At(Time now, Time t);
// The same of an instant in Unix seconds, which may lie past what Time
// holds (a protobuf Timestamp's seconds).
std::string Local(Time now, int64_t unix_seconds);
std::string At(Time now, int64_t unix_seconds);

}  // namespace qo::humantime
