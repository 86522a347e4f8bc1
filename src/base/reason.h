// Reason errors: refusals with a stable code.
//
// A reason error is a qo::Error whose own node carries a Reason: the code that
// identifies the refusal, the arguments its sentence names (already formatted:
// quoted values, decimal limits) and the sentence. Its message is the sentence,
// or the sentence, ": " and the cause's message. Callers compare refusals by
// code with reason::Is, which looks at every node of the error tree, never by
// text.
//
//   static constexpr reason::Refusal kTooLong{
//       "wif_reason_generic_audience_too_long",
//       "the audience is longer than %s bytes"};
//   return Fail(kTooLong.Make({"1024"}));
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qo::reason {

using Code = std::string;

// The payload of a reason error's own node.
struct Reason {
  Code code;
  std::vector<std::string> args;
  std::string text;  // the sentence alone, without any cause
};

// Fills each "%s" of the format with the next argument ("%%" is one "%").
// Without arguments the format comes back unchanged, so a sentence made
// without arguments may hold a literal "%". A "%s" without its argument
// reads "%!s(MISSING)" and arguments left over "%!(EXTRA a, b)", as Go's fmt.
std::string Sprintf(std::string_view format,
                    const std::vector<std::string>& args);

Error New(std::string_view code, std::string_view format,
          std::vector<std::string> args = {});
Error Wrap(Error cause, std::string_view code, std::string_view format,
           std::vector<std::string> args = {});

// Whether any node of the tree is a reason error with this code.
bool Is(const Error& error, std::string_view code);
// The outermost reason of the tree (depth first), or nullptr.
const Reason* Of(const Error& error);
// The reason of this very node, or nullptr.
const Reason* Own(const Error& error);

// A refusal template: a code and a sentence format.
struct Refusal {
  std::string_view code;
  std::string_view format;

  Error Make(std::vector<std::string> args = {}) const {
    return New(code, format, std::move(args));
  }
  Error Wrap(Error cause, std::vector<std::string> args = {}) const {
    return reason::Wrap(std::move(cause), code, format, std::move(args));
  }
};

// The quoted form of a value taken from the data under test.
std::string Quote(std::string_view value);

}  // namespace qo::reason
