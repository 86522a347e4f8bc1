// The questions a command asks the person at the terminal.
#include <cctype>

#include "base/strings.h"
#include "frame/invocation.h"

namespace qo::frame {

Result<std::optional<std::string>> LineReader::ReadLine() {
  std::string line;
  bool got = false;
  for (;;) {
    for (size_t i = start_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + start_, i - start_);
        start_ = i + 1;
        return std::optional<std::string>(std::move(line));
      }
    }
    if (end_ > start_) got = true;
    line.append(buf_ + start_, end_ - start_);
    start_ = end_ = 0;
    if (eof_) break;
    Result<size_t> n = in_.Read(std::span<char>(buf_, sizeof buf_));
    if (!n) {
      if (got) break;
      return Fail(std::move(n).error());
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ = *n;
  }
  if (!got) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

Result<std::string> Invocation::Ask(std::string_view question) {
  Writer& w = json ? Err() : Out();
  QO_TRY(w.Write(std::string(question) + " "));
  if (!lines) lines = std::make_shared<LineReader>(*sys->in);
  Result<std::optional<std::string>> line = lines->ReadLine();
  if (!line || !*line) {
    (void)w.Write("\n");
    return Fail(Error::New("no answer came"));
  }
  std::string answer(TrimSpace(**line));
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer;
}

Result<bool> Invocation::Confirm(std::string_view question) {
  for (;;) {
    QO_ASSIGN_OR_RETURN(std::string answer, Ask(question));
    if (answer == "yes") return true;
    if (answer == "no") return false;
  }
}

}  // namespace qo::frame
