#include "commands/daemon_report.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/timefmt.h"
#include "daemon/localsock.h"
#include "daemon/service/autostart.h"
#include "frame/cli.h"
#include "frame/humantime.h"
#include "frame/termtext.h"

namespace qo::commands {

std::vector<FrontEndRow> FrontEndRows(
    const google::protobuf::RepeatedPtrField<v1::FrontEnd>& front_ends) {
  std::vector<FrontEndRow> rows;
  for (const v1::FrontEnd& fe : front_ends) {
    FrontEndRow row;
    row.name = fe.name();
    row.on = fe.on();
    row.serving = fe.serving();
    row.socket = fe.socket_path();
    row.error = fe.error();
    if (fe.has_ssh_agent()) {
      row.upstream = fe.ssh_agent().upstream();
      row.upstream_error = fe.ssh_agent().upstream_error();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void PrintFrontEnds(frame::Invocation& inv,
                    const google::protobuf::RepeatedPtrField<v1::FrontEnd>&
                        front_ends) {
  PrintFrontEndRows(inv, FrontEndRows(front_ends));
}

Time TimeOf(const google::protobuf::Timestamp& t) {
  return TimeOfUnix(t.seconds(), t.nanos()).value_or(Time{});
}

DaemonStatusView ViewOf(const v1::StatusResponse& status) {
  DaemonStatusView view;
  view.version = status.version();
  view.pid = status.pid();
  view.machine = status.machine();
  view.start_seconds = status.start_time().seconds();
  view.start_nanos = status.start_time().nanos();
  view.config_path = status.config_path();
  view.front_ends = FrontEndRows(status.front_ends());
  view.unknown_config_keys.assign(status.unknown_config_keys().begin(),
                                  status.unknown_config_keys().end());
  return view;
}

Json DaemonJSON(const v1::StatusResponse& status) {
  return DaemonViewJSON(ViewOf(status));
}

void PrintDaemonStatus(frame::Invocation& inv,
                       const v1::StatusResponse& status) {
  PrintDaemonView(inv, ViewOf(status));
}

Error ExplainRefusal(const frame::Invocation& inv, Error error) {
  if (!inv.machine || inv.sys->admin ||
      !Is(error, localsock::kErrRefused)) {
    return error;
  }
  std::string command = inv.cmd != nullptr ? inv.cmd->CommandPath() : "qo";
  Error advice = service::NeedsAdministrator(inv.sys->goos, command);
  return Error::WithCause(advice.Text(), std::move(error));
}

}  // namespace qo::commands
