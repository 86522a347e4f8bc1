// The program's two loggers: the command's, on standard error without time
// stamps, and the daemon's (also the installers'), with time stamps. Entries
// are one line each: [time stamp TAB] LEVEL TAB message [TAB {fields}].
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/time.h"

namespace qo::logging {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// kDebug when verbose, else kError when quiet, else kInfo.
Level LevelFor(bool verbose, bool quiet);

// One structured field of an entry. Durations are written in their text form
// (1.5s), errors as their text.
struct Field {
  Field(std::string_view k, std::string_view v);
  Field(std::string_view k, const std::string& v);
  Field(std::string_view k, const char* v);
  Field(std::string_view k, bool v);
  Field(std::string_view k, int v);
  Field(std::string_view k, int64_t v);
  Field(std::string_view k, uint64_t v);
  Field(std::string_view k, double v);
  Field(std::string_view k, Duration v);
  Field(std::string_view k, const Error& v);
  Field(std::string_view k, Json v);

  std::string key;
  Json value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  void Debug(std::string_view message,
             std::initializer_list<Field> fields = {});
  void Info(std::string_view message, std::initializer_list<Field> fields = {});
  void Warn(std::string_view message, std::initializer_list<Field> fields = {});
  void Error(std::string_view message,
             std::initializer_list<Field> fields = {});
  void Log(Level level, std::string_view message,
           std::initializer_list<Field> fields);
  bool Enabled(Level level) const;
  // Syncs the writer when it supports that (an FdWriter on a regular file);
  // otherwise nothing.
  void Sync();

 protected:
  // `clock` gives the time stamps; nullptr writes none.
  Logger(std::shared_ptr<Writer> out, Level level, const Clock* clock);

 private:
  friend std::shared_ptr<Logger> NewCLI(std::shared_ptr<Writer>, Level);
  friend std::shared_ptr<Logger> NewDaemon(std::shared_ptr<Writer>, Level,
                                           const Clock&);
  friend std::shared_ptr<Logger> Discard();
  std::shared_ptr<Writer> out_;
  Level level_;
  const Clock* clock_;
  // Keeps entries whole even when the writer takes a line in several writes.
  std::mutex mu_;
};

std::shared_ptr<Logger> NewCLI(std::shared_ptr<Writer> out, Level level);
// Time stamps in the local time zone, from `clock`.
std::shared_ptr<Logger> NewDaemon(std::shared_ptr<Writer> out, Level level,
                                  const Clock& clock = Clock::Real());
// A logger that writes nothing.
std::shared_ptr<Logger> Discard();

// Takes over the messages that linked libraries log themselves (protobuf's
// "[libprotobuf ERROR ...]" lines, once RouteProtobufLogs ran): they go to
// `logger` at debug level (fatal ones at error level), never straight to
// standard error; nullptr drops them. The last call's logger wins.
void RouteLibraryLogs(std::shared_ptr<Logger> logger);
// The logger of the last RouteLibraryLogs; none: drop.
std::shared_ptr<Logger> LibraryLog();
// Installs protobuf's log handler that sends its lines to LibraryLog()
// (frame/protobuf_log.cc, apart because it links the protobuf runtime).
void RouteProtobufLogs();

}  // namespace qo::logging
