// protobuf's own log lines into qo's logger (see logging.h).
#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "frame/logging.h"

namespace qo::logging {
namespace {

void OnProtobufLog(google::protobuf::LogLevel level, const char* filename,
                   int line, const std::string& message) {
  std::shared_ptr<Logger> logger = LibraryLog();
  if (!logger) return;
  logger->Log(level == google::protobuf::LOGLEVEL_FATAL ? Level::kError
                                                        : Level::kDebug,
              "protobuf: " + message,
              {{"file", std::string(filename != nullptr ? filename : "")},
               {"line", line}});
}

}  // namespace

void RouteProtobufLogs() {
  static std::once_flag installed;
  std::call_once(installed,
                 [] { google::protobuf::SetLogHandler(&OnProtobufLog); });
}

}  // namespace qo::logging
