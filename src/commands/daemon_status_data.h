// A running daemon's status answer as plain data, read from the wire by the
// launcher or from the generated message by the core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qo::commands {

// One front end as the reports show it.
struct FrontEndRow {
  std::string name;
  bool on = false;
  bool serving = false;
  bool serving_unknown = false;
  std::string socket;
  std::string error;
  std::string upstream;
  std::string upstream_error;
};

// A running daemon's status answer, field by field.
struct DaemonStatusView {
  std::string version;
  int64_t pid = 0;
  bool machine = false;
  int64_t start_seconds = 0;
  int32_t start_nanos = 0;
  std::string config_path;
  std::vector<FrontEndRow> front_ends;
  std::vector<std::string> unknown_config_keys;
};

}  // namespace qo::commands
