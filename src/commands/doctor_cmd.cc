// qo doctor: local checks of the identity in use, each ok, warn or fail.

#include <sys/stat.h>

#include <cerrno>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "commands/runs.h"
#include "commands/status.h"
#include "daemon/service/autostart.h"
#include "frame/termtext.h"
#include "signin/statekey.h"

namespace qo::commands {
namespace {

using frame::Invocation;

struct Check {
  std::string name;
  std::string result;
  std::string detail;
};

// Permission bits in the ten-character symbolic form (-rwxr-xr-x).
std::string ModeText(mode_t mode) {
  std::string text = "-";
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    text += (mode & (0400 >> i)) ? letters[i] : '-';
  }
  return text;
}

Check ConfigCheck(const ConfigStatus& config) {
  if (!config.ok) return {"config", "fail", config.error};
  if (!config.unknown_keys.empty()) {
    return {"config", "warn",
            config.path + ": unknown keys " + Join(config.unknown_keys, ", ")};
  }
  return {"config", "ok", config.path};
}

Check SocketDirCheck(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {"socket dir", "ok", dir + " (the daemon creates it)"};
    }
    return {"socket dir", "fail", PathError("stat", dir, errno).Text()};
  }
  if ((st.st_mode & 0777) != 0700) {
    return {"socket dir", "fail",
            dir + " has mode " + ModeText(st.st_mode & 0777) +
                ", want 0700 (the daemon sets it at start)"};
  }
  return {"socket dir", "ok", dir};
}

Check DaemonCheck(const DaemonSummary& d) {
  std::string result = "ok";
  if (!d.error.empty()) {
    result = "fail";
  } else if (!d.running || d.version != d.client_version) {
    result = "warn";
  }
  return {"daemon", result, DaemonLine(d)};
}

std::string ServiceDetail(const DaemonSummary& d, const scope::Paths& paths,
                          const std::string& event) {
  const std::string& starter = d.service_unit;
  if (d.enabled) return "enabled: " + starter;
  for (std::string_view label :
       {"the logon task for all users", "the LaunchAgent for all users",
        "the systemd user unit for all users"}) {
    if (starter.starts_with(label)) {
      return std::string(label) +
             " is off for you, so the daemon does not start at " + event +
             " (qo daemon enable)";
    }
  }
  if (starter == "the systemd user unit") {
    std::string text =
        "the systemd user unit is disabled for all users, so the daemon does "
        "not start at " +
        event + " (" + std::string(kGlobalEnable) + ")";
    if (service::StartTurnedOff(paths)) {
      text += ", and you turned it off (qo daemon enable)";
    }
    return text;
  }
  return "not enabled, so the daemon does not start at " + event +
         " (qo daemon enable)";
}

std::vector<Check> FrontEndChecks(const FrontEndRow& row,
                                  const StatusDoc& doc) {
  if (!row.on) return {{row.name, "ok", "off"}};
  if (row.name != "ssh_agent") {
    return {{row.name, "warn", "on, but not implemented in this version"}};
  }
  std::vector<Check> checks;
  if (doc.daemon.running) {
    if (!row.error.empty()) {
      checks.push_back({"ssh_agent", "fail", row.error});
    } else if (!doc.ssh.agent_error.empty()) {
      checks.push_back({"ssh_agent", "fail", doc.ssh.agent_error});
    } else {
      checks.push_back({"ssh_agent", "ok", "serving " + row.socket});
    }
  } else {
    checks.push_back({"ssh_agent", "warn", "on, but " + DaemonAbsence(doc.daemon)});
  }
  if (row.upstream.empty()) {
    checks.push_back({"upstream", "warn",
                      "none: ssh through the qo agent sees qo's keys only (qo "
                      "ssh-agent setup records one)"});
  } else if (!row.upstream_error.empty()) {
    checks.push_back({"upstream", "warn",
                      row.upstream + " does not answer: " + row.upstream_error});
  } else {
    checks.push_back({"upstream", "ok", row.upstream});
  }
  const SshStatus& ssh = doc.ssh;
  if (!ssh.error.empty()) {
    checks.push_back({"ssh include", "warn", ssh.error});
  } else if (!ssh.include_present) {
    checks.push_back({"ssh include", "warn",
                      "absent from " + ssh.config +
                          ": ssh does not use the qo agent (qo ssh-agent "
                          "setup)"});
  } else if (!ssh.fragment_present) {
    checks.push_back({"ssh include", "warn",
                      "present in " + ssh.config + ", but " + ssh.fragment +
                          " is missing: ssh does not use the qo agent (qo "
                          "ssh-agent setup)"});
  } else if (!ssh.other_identity_agents.empty()) {
    checks.push_back({"ssh include", "warn",
                      "present, and the qo agent wins over " +
                          Join(ssh.other_identity_agents, ", ")});
  } else {
    checks.push_back({"ssh include", "ok", "present in " + ssh.config});
  }
  return checks;
}

Check StateKeyCheck(statekey::Keeper& keeper, bool service_held) {
  Check check{"state key", "ok", keeper.Protection()};
  if (service_held) {
    check.detail += " (only the QuelloraMachine service reads it)";
    return check;
  }
  Result<statekey::Key> key = keeper.Load();
  if (!key) {
    if (!Is(key.error(), statekey::kErrNotFound)) {
      return {"state key", "fail", key.error().Text()};
    }
    check.detail += " (no key yet: the first sign-in makes it)";
  }
  if (!keeper.HardwareOrKeyring()) {
    check.result = "warn";
    check.detail += ": no hardware or keyring protects it";
  }
  return check;
}

std::vector<Check> SessionChecks(const Invocation& inv, const StatusDoc& doc) {
  std::vector<Check> checks;
  Time now = inv.sys->now ? inv.sys->now() : Time();
  for (const AccountRow& row : doc.accounts) {
    bool ended = !(now < row.session_expires.value_or(Time()));
    checks.push_back({"session", ended ? "warn" : "ok",
                      row.name + ": " + SessionLine(inv, row)});
    checks.push_back({"sign-in key",
                      row.sign_in_key == "software key" ? "warn" : "ok",
                      row.name + ": " + SignInKeyWords(row)});
    if (!row.device_key_error.empty()) {
      checks.push_back({"device key", "fail",
                        row.name + ": device key can't sign (" +
                            row.device_key_error + ")"});
    }
  }
  return checks;
}

}  // namespace

Status RunDoctor(Invocation& inv, std::span<const std::string>) {
  QO_ASSIGN_OR_RETURN(Collected collected, CollectStatus(inv));
  const StatusDoc& doc = collected.doc;
  const scope::Paths& paths = collected.paths;
  std::unique_ptr<statekey::Keeper> keeper =
      statekey::StateKeeper(*inv.sys, paths);
  std::string event =
      paths.machine ? "boot" : (inv.sys->goos == "windows" ? "sign-in" : "login");

  std::vector<Check> checks;
  checks.push_back(ConfigCheck(doc.config));
  if (!paths.socket_dir.empty()) checks.push_back(SocketDirCheck(paths.socket_dir));
  checks.push_back(DaemonCheck(doc.daemon));
  if (!doc.daemon.service_unit.empty()) {
    checks.push_back({"service", "ok", ServiceDetail(doc.daemon, paths, event)});
  }
  if (doc.front_ends) {
    for (const FrontEndRow& row : *doc.front_ends) {
      for (Check& c : FrontEndChecks(row, doc)) checks.push_back(std::move(c));
    }
  }
  bool service_held = inv.sys->goos == "windows" && paths.machine &&
                      keeper->HardwareOrKeyring();
  checks.push_back(StateKeyCheck(*keeper, service_held));
  for (Check& c : SessionChecks(inv, doc)) checks.push_back(std::move(c));
  if (doc.service_account) {
    const AccountRow& sa = *doc.service_account;
    bool failed = sa.service_account && !sa.service_account->error.empty();
    checks.push_back({"service acct", failed ? "fail" : "ok",
                      sa.name + ": " + ServiceAccountSignIn(sa)});
  }

  bool ok = true;
  for (const Check& c : checks) ok = ok && c.result != "fail";
  if (inv.json) {
    Json list = Json::array();
    for (const Check& c : checks) {
      Json row = Json::object();
      row["name"] = c.name;
      row["result"] = c.result;
      row["detail"] = c.detail;
      list.push_back(std::move(row));
    }
    Json doc_json = Json::object();
    doc_json["ok"] = ok;
    doc_json["checks"] = std::move(list);
    QO_TRY(inv.PrintJSON(doc_json));
  } else {
    for (const Check& c : checks) {
      QO_TRY(termtext::Fprintf(inv.Out(), "{:<5} {:<13} {}\n", c.result,
                               c.name, c.detail));
    }
  }
  if (!ok) return Failf("doctor found a failure");
  return Ok();
}

}  // namespace qo::commands
