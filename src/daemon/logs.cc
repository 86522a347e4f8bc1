#include "daemon/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "frame/termtext.h"

namespace qo::daemon {
namespace {

// Splits a byte stream into lines of at most kMaxLogLine bytes (the end
// included): bytes past that limit are dropped until the line ends.
class LineSplitter {
 public:
  template <typename Emit>
  void Feed(std::string_view data, const Emit& emit) {
    for (char c : data) {
      if (c == '\n') {
        End(emit);
        continue;
      }
      // The newline itself counts toward the limit.
      if (line_.size() + 1 < kMaxLogLine) {
        line_.push_back(c);
      } else {
        overlong_ = true;
      }
    }
  }
  template <typename Emit>
  void End(const Emit& emit) {
    if (!overlong_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    emit(std::move(line_));
    line_.clear();
    overlong_ = false;
  }
  bool pending() const { return !line_.empty() || overlong_; }
  size_t size() const { return line_.size(); }

 private:
  std::string line_;
  bool overlong_ = false;
};

Error LogError(Error cause) { return Wrap(std::move(cause), "reading the log"); }

}  // namespace

std::vector<std::string> LastLines(Reader& input, size_t n) {
  std::deque<std::string> window;
  auto keep = [&](std::string line) {
    window.push_back(std::move(line));
    if (n != 0 && window.size() > n) window.pop_front();
  };
  LineSplitter splitter;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    Result<size_t> got = input.Read(buffer);
    if (!got || *got == 0) break;
    splitter.Feed(std::string_view(buffer.data(), *got), keep);
  }
  if (splitter.pending()) splitter.End(keep);
  return {std::make_move_iterator(window.begin()),
          std::make_move_iterator(window.end())};
}

Status FollowFile(const Context& ctx, int fd, Writer& out, Duration tick) {
  LineSplitter splitter;
  Status written;
  auto print = [&](std::string line) {
    if (written) written = out.Write(termtext::Clean(line) + "\n");
  };
  std::array<char, 64 * 1024> buffer;
  while (true) {
    while (true) {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(LogError(PathError("read", "log", errno)));
      }
      if (got == 0) break;
      splitter.Feed(std::string_view(buffer.data(), static_cast<size_t>(got)),
                    print);
      if (!written) return Fail(LogError(written.error()));
    }
    if (ctx.WaitFor(tick)) {
      // A line the daemon has not ended yet is shown as it stands.
      if (splitter.pending()) splitter.End(print);
      return {};
    }
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return Fail(LogError(PathError("seek", "log", errno)));
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size < position) {
      if (::lseek(fd, 0, SEEK_SET) < 0) {
        return Fail(LogError(PathError("seek", "log", errno)));
      }
    }
  }
}

}  // namespace qo::daemon
