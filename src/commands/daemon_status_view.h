// What a running daemon reports about itself, without the service schema:
// the text and JSON of qo daemon status (and the pieces qo status, qo doctor
// and qo daemon reload share), so that the launcher, which answers a warm
// qo daemon status itself, prints exactly what the core prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "frame/scope.h"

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

Json FrontEndJSON(const FrontEndRow& row);
Json FrontEndsJSON(const std::vector<FrontEndRow>& rows);
// The text of one front end (two lines for an SSH agent that is on).
std::string FrontEndLine(const FrontEndRow& row);
// "Front ends:" and a line for each.
void PrintFrontEndRows(frame::Invocation& inv,
                       const std::vector<FrontEndRow>& rows);

// The JSON of a running daemon's status (start_by empty, start_on false).
Json DaemonViewJSON(const DaemonStatusView& status);
// The text block of a running daemon (unknown settings keys as warnings).
void PrintDaemonView(frame::Invocation& inv, const DaemonStatusView& status);

// "warning: the daemon runs version ..." when the daemon's version is not
// this program's.
void WarnDaemonVersion(frame::Invocation& inv, std::string_view version);

// What the "starts" line says after "starts".
std::string StartLine(std::string_view goos, const scope::Paths& paths,
                      std::string_view starter, bool on);

// Whether the starter text names one of the all-users starters.
bool IsAllUsersStarter(std::string_view starter);
inline constexpr std::string_view kGlobalEnable =
    "sudo systemctl --global enable quellora.service";

// What qo daemon status prints for a running daemon: the version warning,
// then the text block and the "starts" line, or the JSON document.
Status ShowRunningDaemon(frame::Invocation& inv, const scope::Paths& paths,
                         const DaemonStatusView& status,
                         std::string_view starter, bool on);

}  // namespace qo::commands
