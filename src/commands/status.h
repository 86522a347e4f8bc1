// The identity's state as qo status and qo doctor collect it: the settings,
// the daemon and what starts it, the front ends, the SSH wiring, the state
// key, the environment, and what the engine holds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "commands/daemon_report.h"
#include "frame/invocation.h"
#include "frame/scope.h"

namespace qo::commands {

struct ConfigStatus {
  std::string path;
  bool ok = false;
  std::string error;
  std::vector<std::string> unknown_keys;
};

struct DaemonSummary {
  bool running = false;
  std::string version;
  std::string client_version;
  int64_t pid = 0;
  std::string error;
  bool access_denied = false;
  std::string service_unit;
  bool enabled = false;
};

struct SshStatus {
  std::string config;
  bool include_present = false;
  std::string fragment;
  bool fragment_present = false;
  std::vector<std::string> other_identity_agents;
  bool agent_answers = false;
  std::string agent_error;
  std::string error;
};

struct EnvStatus {
  std::string name;
  std::string server;
  std::string auth;
  std::string app;
  std::string error;
};

struct ServiceAccountPart {
  std::string sign_in;
  std::string error;
};

// One linked account as the reports show it.
struct AccountRow {
  std::string env;
  std::string name;
  std::string email;
  std::string server;
  std::string user_id;
  std::optional<Time> session_expires;
  bool session_ended = false;
  bool is_default = false;
  std::optional<ServiceAccountPart> service_account;
  std::string sign_in_key;
  std::string sign_in_key_fallback;
  std::string device_key_error;
};

struct AwsSessionRow {
  std::string profile;
  std::string account;
  std::string role_arn;
  Time expires;
};

struct StatusDoc {
  std::string identity;
  ConfigStatus config;
  DaemonSummary daemon;
  std::optional<std::vector<FrontEndRow>> front_ends;
  SshStatus ssh;
  std::string socket_dir;
  std::string state_key;
  EnvStatus env;
  std::vector<AccountRow> accounts;
  int other_env_accounts = 0;
  std::vector<v1::Ticket> tickets;
  // The files of stored accounts and tickets that do not open.
  std::vector<std::string> damaged_accounts;
  std::vector<std::string> damaged_tickets;
  std::vector<AwsSessionRow> aws_sessions;
  std::vector<v1::AzureSession> azure_sessions;
  std::string daemon_state_error;
  std::optional<AccountRow> service_account;
  std::optional<Json> update;
};

Json StatusJSON(const StatusDoc& doc);
Json AccountJSON(const AccountRow& row);

struct Collected {
  StatusDoc doc;
  scope::Paths paths;
};
// Only the identity's paths can fail it; every later failure is a value of
// the document. Never starts the daemon.
Result<Collected> CollectStatus(frame::Invocation& inv);

AccountRow AccountOf(const frame::Invocation& inv, const v1::Account& account);
// The row of the service account named by QO_SERVICE_ACCOUNT.
AccountRow ServiceAccountRow(frame::Invocation& inv,
                             const std::string& env,
                             const std::string& server);
EnvStatus ActiveEnv(frame::Invocation& inv);

std::string DaemonLine(const DaemonSummary& daemon);
std::string ServiceState(const DaemonSummary& daemon,
                         const scope::Paths& paths);
std::string DaemonAbsence(const DaemonSummary& daemon);
std::string SessionLine(const frame::Invocation& inv, const AccountRow& row);
std::string SignInKeyWords(const AccountRow& row);
std::string ServiceAccountSignIn(const AccountRow& row);

}  // namespace qo::commands
