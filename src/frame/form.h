// The sign-in form's fields: what a command asks before it requests access
// (how long, and why). The frame only carries it to the form hook of the
// system; the integrations fill and run it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"

namespace qo::frame {

struct Form {
  std::string title;   // what the access is for: "AWS profile dev"
  std::string detail;  // a line under the question
  std::vector<Duration> choices;  // shown only with two or more
  Duration duration{};            // in: preselected; out: chosen
  std::string reason;             // out: trimmed
};

// Runs a form on an input and an output, filling its duration and reason.
using FormHook = std::function<Status(const Context&, Form&, Reader&, Writer&)>;

}  // namespace qo::frame
