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

Json FrontEndJSON(const FrontEndRow& row) {
  Json j = Json::object();
  j["name"] = row.name;
  j["on"] = row.on;
  j["serving"] = row.serving;
  if (row.serving_unknown) j["serving_unknown"] = true;
  if (!row.socket.empty()) j["socket"] = row.socket;
  if (!row.error.empty()) j["error"] = row.error;
  if (!row.upstream.empty()) j["upstream"] = row.upstream;
  if (!row.upstream_error.empty()) j["upstream_error"] = row.upstream_error;
  return j;
}

Json FrontEndsJSON(const std::vector<FrontEndRow>& rows) {
  Json list = Json::array();
  for (const FrontEndRow& row : rows) list.push_back(FrontEndJSON(row));
  return list;
}

std::string FrontEndLine(const FrontEndRow& row) {
  std::string state;
  if (row.serving) {
    state = "on, serving";
  } else if (!row.on) {
    state = "off";
  } else if (row.serving_unknown) {
    state = "on in the config";
  } else {
    state = "on, not serving";
  }
  // The values come from the daemon: each is cleaned for the terminal.
  using termtext::Clean;
  std::string line = fmt::format("{:<10} {}", Clean(row.name), state);
  if (row.serving && !row.socket.empty()) line += "  " + Clean(row.socket);
  if (!row.error.empty()) line += "  (" + Clean(row.error) + ")";
  if (row.name == "ssh_agent" && row.on) {
    line += "\n" + std::string(13, ' ') + "upstream: ";
    if (row.upstream.empty()) {
      line += "none (ssh sees qo's keys only)";
    } else {
      line += Clean(row.upstream);
      if (!row.upstream_error.empty()) {
        line += " (does not answer: " + Clean(row.upstream_error) + ")";
      }
    }
  }
  return line;
}

void PrintFrontEnds(frame::Invocation& inv,
                    const google::protobuf::RepeatedPtrField<v1::FrontEnd>&
                        front_ends) {
  std::string text = "Front ends:\n";
  for (const FrontEndRow& row : FrontEndRows(front_ends)) {
    text += "  " + FrontEndLine(row) + "\n";
  }
  (void)inv.Out().Write(text);
}

Time TimeOf(const google::protobuf::Timestamp& t) {
  return TimeOfUnix(t.seconds(), t.nanos()).value_or(Time{});
}

Json DaemonJSON(const v1::StatusResponse& status) {
  Json j = Json::object();
  j["running"] = true;
  j["version"] = status.version();
  j["pid"] = status.pid();
  j["identity"] = status.machine() ? "machine" : "user";
  j["started"] = FormatRFC3339(TimeOf(status.start_time()));
  j["config"] = status.config_path();
  j["front_ends"] = FrontEndsJSON(FrontEndRows(status.front_ends()));
  if (status.unknown_config_keys_size() > 0) {
    Json keys = Json::array();
    for (const std::string& key : status.unknown_config_keys()) {
      keys.push_back(key);
    }
    j["unknown_config_keys"] = std::move(keys);
  }
  j["start_on"] = false;
  return j;
}

void PrintDaemonStatus(frame::Invocation& inv,
                       const v1::StatusResponse& status) {
  Time now = inv.sys->now ? inv.sys->now() : Time();
  (void)termtext::Fprintf(
      inv.Out(),
      "The daemon is running.\n"
      "  version  {}\n"
      "  pid      {}\n"
      "  identity {}\n"
      "  started  {}\n"
      "  config   {}\n",
      status.version(), status.pid(), status.machine() ? "machine" : "user",
      humantime::At(now, TimeOf(status.start_time())), status.config_path());
  for (const std::string& key : status.unknown_config_keys()) {
    (void)termtext::Fprintf(inv.Err(), "warning: unknown config key {}\n", key);
  }
  PrintFrontEnds(inv, status.front_ends());
}

bool IsAllUsersStarter(std::string_view starter) {
  for (std::string_view label :
       {"the logon task for all users", "the LaunchAgent for all users",
        "the systemd user unit for all users"}) {
    if (starter.starts_with(label)) return true;
  }
  return false;
}

std::string StartLine(std::string_view goos, const scope::Paths& paths,
                      std::string_view starter, bool on) {
  std::string event =
      paths.machine ? "boot" : (goos == "windows" ? "sign-in" : "login");
  if (starter.empty()) {
    return "only when a qo command needs it: this OS has no service manager "
           "for qo";
  }
  if (on) return "at " + event + ", by " + std::string(starter);
  if (IsAllUsersStarter(starter)) {
    return "not at " + event + ": you turned it off (qo daemon enable)";
  }
  if (starter != "the systemd user unit") {
    return "not at " + event + " (qo daemon enable)";
  }
  std::string line = "not at " + event + ": the systemd user unit is disabled " +
                     "for all users (" + std::string(kGlobalEnable) + ")";
  if (service::StartTurnedOff(paths)) {
    line += ", and you turned it off (qo daemon enable)";
  }
  return line;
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
