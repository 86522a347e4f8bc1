// What the daemon reports, as text and JSON: shared by qo daemon status,
// qo daemon reload, qo status and qo doctor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "frame/scope.h"

namespace qo::commands {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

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

std::vector<FrontEndRow> FrontEndRows(
    const google::protobuf::RepeatedPtrField<v1::FrontEnd>& front_ends);
Json FrontEndJSON(const FrontEndRow& row);
Json FrontEndsJSON(const std::vector<FrontEndRow>& rows);
// The text of one front end (two lines for an SSH agent that is on).
std::string FrontEndLine(const FrontEndRow& row);
// "Front ends:" and a line for each.
void PrintFrontEnds(frame::Invocation& inv,
                    const google::protobuf::RepeatedPtrField<v1::FrontEnd>&
                        front_ends);

// The JSON of a running daemon's status (start_by empty, start_on false).
Json DaemonJSON(const v1::StatusResponse& status);
// The text block of a running daemon.
void PrintDaemonStatus(frame::Invocation& inv,
                       const v1::StatusResponse& status);

Time TimeOf(const google::protobuf::Timestamp& t);

// What the "starts" line says after "starts".
std::string StartLine(std::string_view goos, const scope::Paths& paths,
                      std::string_view starter, bool on);

// Whether the starter text names one of the all-users starters.
bool IsAllUsersStarter(std::string_view starter);
inline constexpr std::string_view kGlobalEnable =
    "sudo systemctl --global enable quellora.service";

// The error to report: for the machine identity without administrator
// rights, the endpoint's refusal becomes the advice to run elevated.
Error ExplainRefusal(const frame::Invocation& inv, Error error);

}  // namespace qo::commands
