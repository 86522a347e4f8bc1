#include "frame/logging.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cstdlib>
#include <exception>

#include "base/duration.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "frame/termtext.h"

namespace qo::logging {
namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// 2026-12-21T05:48:09.123+0100, or ...Z when the offset is zero.
std::string TimeStamp(Time t) {
  LocalTime local = ToLocal(t);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                  local.year, local.month, local.day, local.hour, local.minute,
                  local.second, local.nanosecond / 1000000);
  int offset = local.utc_offset_seconds;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset) / 60;
  return out + fmt::format("{}{:02d}{:02d}", sign, offset / 60, offset % 60);
}

bool IsBidiMark(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// The JSON escaping leaves DEL, the C1 controls and the bidirectional marks
// as they are; inside the strings of a log line they are escaped as well, so
// that a value from outside cannot drive the terminal that shows the log.
// JSON's structure is ASCII, so such a code point only occurs in a string,
// where \uXXXX reads back as the same character.
std::string EscapeForTerminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    Rune r = DecodeRune(json, i);
    if ((r.value >= 0x7F && r.value <= 0x9F) || IsBidiMark(r.value)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.value));
    } else {
      out.append(json.substr(i, r.width));
    }
    i += r.width;
  }
  return out;
}

}  // namespace

Level LevelFor(bool verbose, bool quiet) {
  if (verbose) return Level::kDebug;
  if (quiet) return Level::kError;
  return Level::kInfo;
}

Field::Field(std::string_view k, std::string_view v)
    : key(k), value(std::string(v)) {}
Field::Field(std::string_view k, const std::string& v) : key(k), value(v) {}
Field::Field(std::string_view k, const char* v)
    : key(k), value(std::string(v ? v : "")) {}
Field::Field(std::string_view k, bool v) : key(k), value(v) {}
Field::Field(std::string_view k, int v) : key(k), value(v) {}
Field::Field(std::string_view k, int64_t v) : key(k), value(v) {}
Field::Field(std::string_view k, uint64_t v) : key(k), value(v) {}
Field::Field(std::string_view k, double v) : key(k), value(v) {}
Field::Field(std::string_view k, Duration v)
    : key(k), value(FormatDuration(v)) {}
Field::Field(std::string_view k, const qo::Error& v)
    : key(k), value(v.Text()) {}
Field::Field(std::string_view k, Json v) : key(k), value(std::move(v)) {}

Logger::Logger(std::shared_ptr<Writer> out, Level level, const Clock* clock)
    : out_(std::move(out)), level_(level), clock_(clock) {}

bool Logger::Enabled(Level level) const {
  return out_ != nullptr && static_cast<int>(level) >= static_cast<int>(level_);
}

void Logger::Log(Level level, std::string_view message,
                 std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  try {
    std::string line;
    if (clock_ != nullptr) {
      line += TimeStamp(clock_->Now());
      line += '\t';
    }
    line += LevelName(level);
    line += '\t';
    // The message is the program's, but it may carry text from outside; a
    // tab or line break in it would also break the line's layout.
    line += termtext::Clean(message);
    if (fields.size() > 0) {
      Json object = Json::object();
      for (const Field& field : fields) object[field.key] = field.value;
      line += '\t';
      line += EscapeForTerminal(FormatJSONInline(object));
    }
    line += '\n';
    std::lock_guard lock(mu_);
    (void)out_->Write(line);
  } catch (const std::exception&) {
    // A log entry that cannot be built (allocation) is dropped.
  }
}

void Logger::Debug(std::string_view message,
                   std::initializer_list<Field> fields) {
  Log(Level::kDebug, message, fields);
}
void Logger::Info(std::string_view message,
                  std::initializer_list<Field> fields) {
  Log(Level::kInfo, message, fields);
}
void Logger::Warn(std::string_view message,
                  std::initializer_list<Field> fields) {
  Log(Level::kWarn, message, fields);
}
void Logger::Error(std::string_view message,
                   std::initializer_list<Field> fields) {
  Log(Level::kError, message, fields);
}

void Logger::Sync() {
  auto* fd_writer = dynamic_cast<FdWriter*>(out_.get());
  if (fd_writer == nullptr) return;
  struct stat st;
  if (::fstat(fd_writer->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lock(mu_);
  (void)::fsync(fd_writer->fd());
}

std::shared_ptr<Logger> NewCLI(std::shared_ptr<Writer> out, Level level) {
  return std::shared_ptr<Logger>(new Logger(std::move(out), level, nullptr));
}

std::shared_ptr<Logger> NewDaemon(std::shared_ptr<Writer> out, Level level,
                                  const Clock& clock) {
  return std::shared_ptr<Logger>(new Logger(std::move(out), level, &clock));
}

std::shared_ptr<Logger> Discard() {
  return std::shared_ptr<Logger>(new Logger(nullptr, Level::kError, nullptr));
}

namespace {

std::mutex library_log_mu;
std::shared_ptr<Logger>& LibraryLogger() {
  static auto* logger = new std::shared_ptr<Logger>();
  return *logger;
}

}  // namespace

std::shared_ptr<Logger> LibraryLog() {
  std::lock_guard lock(library_log_mu);
  return LibraryLogger();
}

void RouteLibraryLogs(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(library_log_mu);
  LibraryLogger() = std::move(logger);
}

}  // namespace qo::logging
