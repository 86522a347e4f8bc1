// The sign-in form of the AWS, Azure and SSH commands: how long the access
// should last (a numbered choice) and a reason for the approvers, asked line
// by line on a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/form.h"

namespace qo::integrations {

using Form = frame::Form;

// The most characters a reason takes.
inline constexpr size_t kMaxReason = 500;

// 15m, 30m, 1h, 2h, 4h, 8h and 12h.
const std::vector<Duration>& Steps();

// The low limit, the steps strictly between, then the high limit when it is
// above the low one.
std::vector<Duration> Choices(Duration low, Duration high);

// To the nearest minute: "1h30m", "2h", "45m".
std::string Format(Duration d);

// The form shows only on a terminal with neither --reason nor --no-input.
bool ShowForm(bool terminal, bool reason_given, bool no_input);

// The value of a duration option: empty gives `fallback`; else a duration
// such as 90s, 30m or 1h30m that is not negative: "--%s %q: want a duration
// such as 30m or 2h".
Result<Duration> DurationFlag(std::string_view name, std::string_view text,
                              Duration fallback);

// Shows the form on `out` and reads the answers from `in`, filling
// `form.duration` and `form.reason`. The end of the input or of the context
// fails with "the form: %w".
Status Run(const Context& ctx, Form& form, Reader& in, Writer& out);

}  // namespace qo::integrations
