#include "base/reason.h"

#include <utility>

#include "base/strings.h"

namespace qo::reason {

std::string Sprintf(std::string_view format,
                    const std::vector<std::string>& args) {
  if (args.empty()) return std::string(format);
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[i + 1];
    if (verb == '%') {
      out.push_back('%');
      ++i;
    } else if (verb == 's') {
      if (next < args.size()) {
        out += args[next++];
      } else {
        out += "%!s(MISSING)";
      }
      ++i;
    } else {
      out.push_back(c);
    }
  }
  // As Go's fmt: arguments left over are named at the end, so a template
  // and its call that disagree show it in the sentence.
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (size_t i = next; i < args.size(); ++i) {
      out += (i == next ? " " : ", ");
      out += args[i];
    }
    out += ")";
  }
  return out;
}

namespace {

Error Make(std::optional<Error> cause, std::string_view code,
           std::string_view format, std::vector<std::string> args) {
  Reason reason{std::string(code), std::move(args), {}};
  reason.text = Sprintf(format, reason.args);
  if (!cause) {
    std::string text = reason.text;
    return Error::New(std::move(text)).WithPayload(std::move(reason));
  }
  std::string text = reason.text + ": " + cause->Text();
  return Error::WithCause(std::move(text), std::move(*cause))
      .WithPayload(std::move(reason));
}

}  // namespace

Error New(std::string_view code, std::string_view format,
          std::vector<std::string> args) {
  return Make(std::nullopt, code, format, std::move(args));
}

Error Wrap(Error cause, std::string_view code, std::string_view format,
           std::vector<std::string> args) {
  return Make(std::move(cause), code, format, std::move(args));
}

const Reason* Own(const Error& error) {
  return std::any_cast<Reason>(&error.Payload());
}

bool Is(const Error& error, std::string_view code) {
  if (const Reason* own = Own(error); own != nullptr && own->code == code) {
    return true;
  }
  for (const Error& cause : error.Causes()) {
    if (Is(cause, code)) return true;
  }
  return false;
}

const Reason* Of(const Error& error) { return As<Reason>(error); }

std::string Quote(std::string_view value) { return qo::Quote(value); }

}  // namespace qo::reason
