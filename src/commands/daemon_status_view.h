// What a running daemon reports about itself, without the service schema:
// the text and JSON of qo daemon status (and the pieces qo status, qo doctor
// and qo daemon reload share), so that the launcher, which answers a warm
// qo daemon status itself, prints exactly what the core prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "commands/daemon_status_data.h"
#include "frame/invocation.h"
#include "frame/scope.h"

namespace qo::commands {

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
