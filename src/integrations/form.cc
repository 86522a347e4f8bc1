#include "integrations/form.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/duration.h"
#include "frame/termtext.h"

namespace qo::integrations {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// One line of input without its line break; "end of input" when none is
// left before a line break.
Result<std::string> ReadLine(const Context& ctx, Reader& in) {
  std::string line;
  char c;
  for (;;) {
    if (std::optional<Error> done = ctx.Err()) return Fail(*done);
    Result<size_t> n = in.Read(std::span<char>(&c, 1));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) {
      if (line.empty()) return Failf("end of input");
      return line;
    }
    if (c == '\n') break;
    // A line longer than any answer is cut; the rest is still read.
    if (line.size() < 4 * kMaxReason + 16) line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' ||
           c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

size_t Characters(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  }));
}

Status Ask(const Context& ctx, Form& form, Reader& in, Writer& out) {
  if (form.choices.size() >= 2) {
    auto chosen = std::find(form.choices.begin(), form.choices.end(), form.duration);
    if (chosen == form.choices.end()) {
      form.duration = form.choices.front();
      chosen = form.choices.begin();
    }
    std::string text = "How long do you need access to " +
                       termtext::Clean(form.title) + "?\n";
    if (!form.detail.empty()) text += "  " + termtext::Clean(form.detail) + "\n";
    for (size_t i = 0; i < form.choices.size(); ++i) {
      text += fmt::format("  {}) {}{}\n", i + 1, Format(form.choices[i]),
                          form.choices[i] == form.duration ? "  (selected)" : "");
    }
    QO_TRY(out.Write(text));
    for (;;) {
      QO_TRY(out.Write(fmt::format("Choose 1-{} (Enter keeps {}): ",
                                   form.choices.size(), Format(form.duration))));
      QO_ASSIGN_OR_RETURN(std::string line, ReadLine(ctx, in));
      line = Trim(line);
      if (line.empty()) break;
      size_t pick = 0;
      bool number = !line.empty() && line.size() <= 3 &&
                    std::all_of(line.begin(), line.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
      if (number) pick = std::stoul(line);
      if (pick >= 1 && pick <= form.choices.size()) {
        form.duration = form.choices[pick - 1];
        break;
      }
      QO_TRY(out.Write(fmt::format("Pick a number from 1 to {}.\n",
                                   form.choices.size())));
    }
  }
  QO_TRY(out.Write("Reason\n  Approvers see it. Leave it empty to give none.\n"));
  for (;;) {
    QO_TRY(out.Write("> "));
    QO_ASSIGN_OR_RETURN(std::string line, ReadLine(ctx, in));
    std::string reason = Trim(line);
    if (Characters(reason) <= kMaxReason) {
      form.reason = std::move(reason);
      return Ok();
    }
    QO_TRY(out.Write(fmt::format("The reason takes at most {} characters.\n",
                                 kMaxReason)));
  }
}

}  // namespace

const std::vector<Duration>& Steps() {
  static const std::vector<Duration> steps = {
      minutes(15), minutes(30), hours(1), hours(2), hours(4), hours(8), hours(12)};
  return steps;
}

std::vector<Duration> Choices(Duration low, Duration high) {
  std::vector<Duration> out = {low};
  for (Duration step : Steps()) {
    if (step > low && step < high) out.push_back(step);
  }
  if (high > low) out.push_back(high);
  return out;
}

std::string Format(Duration d) {
  auto total = std::chrono::round<minutes>(d).count();
  auto h = total / 60;
  auto m = total % 60;
  if (h != 0) return m != 0 ? fmt::format("{}h{}m", h, m) : fmt::format("{}h", h);
  return fmt::format("{}m", m);
}

Result<Duration> DurationFlag(std::string_view name, std::string_view text,
                              Duration fallback) {
  if (text.empty()) return fallback;
  Result<Duration> d = ParseDuration(text);
  if (!d || *d < Duration::zero()) {
    return Failf("--{} {:?}: want a duration such as 30m or 2h", name,
                 std::string(text));
  }
  return *d;
}

bool ShowForm(bool terminal, bool reason_given, bool no_input) {
  return terminal && !reason_given && !no_input;
}

Status Run(const Context& ctx, Form& form, Reader& in, Writer& out) {
  Status asked = Ask(ctx, form, in, out);
  if (!asked) return Fail(Wrap(std::move(asked).error(), "the form"));
  return Ok();
}

}  // namespace qo::integrations
