// What the daemon reports, as text and JSON: shared by qo daemon status,
// qo daemon reload, qo status and qo doctor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "commands/daemon_status_view.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "frame/scope.h"

namespace qo::commands {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

std::vector<FrontEndRow> FrontEndRows(
    const google::protobuf::RepeatedPtrField<v1::FrontEnd>& front_ends);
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

// The answer as the schema-free reports read it.
DaemonStatusView ViewOf(const v1::StatusResponse& status);

// The error to report: for the machine identity without administrator
// rights, the endpoint's refusal becomes the advice to run elevated.
Error ExplainRefusal(const frame::Invocation& inv, Error error);

}  // namespace qo::commands
