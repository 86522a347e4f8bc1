#include "commands/daemon_status_view.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/time.h"
#include "base/timefmt.h"
#include "daemon/service/autostart.h"
#include "frame/humantime.h"
#include "frame/termtext.h"

namespace qo::commands {
namespace {

Time StartOf(const DaemonStatusView& status) {
  return TimeOfUnix(status.start_seconds, status.start_nanos).value_or(Time{});
}

}  // namespace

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

void PrintFrontEndRows(frame::Invocation& inv,
                       const std::vector<FrontEndRow>& rows) {
  std::string text = "Front ends:\n";
  for (const FrontEndRow& row : rows) text += "  " + FrontEndLine(row) + "\n";
  (void)inv.Out().Write(text);
}

Json DaemonViewJSON(const DaemonStatusView& status) {
  Json j = Json::object();
  j["running"] = true;
  j["version"] = status.version;
  j["pid"] = status.pid;
  j["identity"] = status.machine ? "machine" : "user";
  j["started"] = FormatRFC3339(StartOf(status));
  j["config"] = status.config_path;
  j["front_ends"] = FrontEndsJSON(status.front_ends);
  if (!status.unknown_config_keys.empty()) {
    Json keys = Json::array();
    for (const std::string& key : status.unknown_config_keys) {
      keys.push_back(key);
    }
    j["unknown_config_keys"] = std::move(keys);
  }
  j["start_on"] = false;
  return j;
}

void PrintDaemonView(frame::Invocation& inv, const DaemonStatusView& status) {
  Time now = inv.sys->now ? inv.sys->now() : Time();
  (void)termtext::Fprintf(
      inv.Out(),
      "The daemon is running.\n"
      "  version  {}\n"
      "  pid      {}\n"
      "  identity {}\n"
      "  started  {}\n"
      "  config   {}\n",
      status.version, status.pid, status.machine ? "machine" : "user",
      humantime::At(now, StartOf(status)), status.config_path);
  for (const std::string& key : status.unknown_config_keys) {
    (void)termtext::Fprintf(inv.Err(), "warning: unknown config key {}\n", key);
  }
  PrintFrontEndRows(inv, status.front_ends);
}

void WarnDaemonVersion(frame::Invocation& inv, std::string_view version) {
  if (version == inv.sys->version) return;
  (void)termtext::Fprintf(
      inv.Err(),
      "warning: the daemon runs version {} and this client is {}: run qo "
      "daemon restart\n",
      version, inv.sys->version);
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

Status ShowRunningDaemon(frame::Invocation& inv, const scope::Paths& paths,
                         const DaemonStatusView& status,
                         std::string_view starter, bool on) {
  WarnDaemonVersion(inv, status.version);
  if (inv.json) {
    Json j = DaemonViewJSON(status);
    j.erase("start_on");
    if (!starter.empty()) j["start_by"] = std::string(starter);
    j["start_on"] = on;
    return inv.PrintJSON(j);
  }
  PrintDaemonView(inv, status);
  return termtext::Fprintf(inv.Out(), "  starts   {}\n",
                           StartLine(inv.sys->goos, paths, starter, on));
}

}  // namespace qo::commands
