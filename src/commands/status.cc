/*
 * Builds the status report: it gathers what can be learned about the config file, daemon,
 * environment, ssh setup and sign-ins into one StatusDoc, then prints that as JSON or as aligned
 * text. CollectStatus fills the document in a fixed order, because later steps read earlier ones:
 * the service account row needs the resolved environment, and the front ends need both the loaded
 * settings and the daemon's answer. Apart from failing to get the paths, a failed step is recorded
 * as text in the document and the collection goes on, so a stopped daemon still yields a report.
 * The row builders, JSON writers and line formatters hold no state of their own and work from the
 * collected values plus the invocation's clock.
 */
#include "commands/status.h"

#include "daemon/aside.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "base/context.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "commands/runs.h"
#include "daemon/backend.h"
#include "daemon/client.h"
#include "daemon/localsock.h"
#include "daemon/service/autostart.h"
#include "frame/config.h"
#include "frame/envsettings.h"
#include "commands/azure_cmd.h"
#include "frame/humantime.h"
#include "frame/termtext.h"
#include "frame/versiongate.h"
#include "frame/waiting.h"
#include "integrations/sshconfig.h"
#include "sshagent/probe.h"
#include "signin/serviceaccount.h"
#include "signin/statekey.h"

namespace qo::commands {
namespace {

using frame::Invocation;

// Falls back to a default Time when no clock function is set, so the expiry comparisons below
// still have a value to work with.
Time Now(const Invocation& inv) {
  return inv.sys->now ? inv.sys->now() : Time();
}

// An empty input gives an empty array here, not null as in ListOrNull. Both callers test for
// emptiness first and leave the key out.
Json Strings(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// A list that holds nothing is written as null.
template <typename T, typename F>
Json ListOrNull(const std::vector<T>& items, F each) {
  if (items.empty()) return nullptr;
  Json list = Json::array();
  for (const T& item : items) list.push_back(each(item));
  return list;
}

std::string UTC(Time t) { return FormatRFC3339(t); }

Json AzureJSON(const v1::AzureSession& s) { return AzureSessionOf(s); }

// The settings file's three front ends, for a daemon that does not answer.
std::vector<FrontEndRow> ConfigFrontEnds(const config::Config& settings,
                                         const scope::Paths& paths,
                                         bool unknown) {
  auto on = [&](std::string_view key) {
    // A front end counts as on when the key can be read and its text is exactly "true"; a failed
    // lookup or any other text means off.
    Result<config::Value> value = settings.Get(key);
    return value && settings.String(key) == "true";
  };
  std::vector<FrontEndRow> rows(3);
  rows[0].name = "ssh_agent";
  rows[0].on = on("frontends.ssh_agent");
  rows[0].socket = paths.ssh_agent_socket;
  rows[0].upstream = settings.String("ssh_agent.upstream");
  rows[1].name = "mcp";
  rows[1].on = on("frontends.mcp");
  rows[2].name = "browser";
  rows[2].on = on("frontends.browser");
  // With unknown set, the rows give the configured state but say that whether the front ends are
  // being served could not be learned. The caller sets it when the daemon failed to answer for a
  // reason other than not running.
  for (FrontEndRow& row : rows) row.serving_unknown = unknown;
  return rows;
}

// Fills the document step by step and returns at the first failed call, so whatever was appended
// before the failure stays in it. For example, if ListTickets fails, the account rows are already
// present while the tickets and sessions are still empty; the caller stores the error text beside
// them.
Status DaemonState(Invocation& inv, daemon::Client& client, StatusDoc& doc) {
  const daemon::DaemonAPI& api = client.API();
  QO_ASSIGN_OR_RETURN(v1::ListAccountsResponse accounts,
                      api.Call<v1::ListAccountsResponse>(
                          inv.ctx, "ListAccounts", v1::ListAccountsRequest()));
  for (const v1::Account& account : accounts.accounts()) {
    // Accounts of the active environment become rows and the others are just counted. With "a"
    // active and accounts in a, a and b, the result is two rows and a count of 1.
    if (account.env() == doc.env.name) {
      doc.accounts.push_back(AccountOf(inv, account));
    } else {
      ++doc.other_env_accounts;
    }
  }
  QO_ASSIGN_OR_RETURN(v1::ListTicketsResponse tickets,
                      api.Call<v1::ListTicketsResponse>(
                          inv.ctx, "ListTickets", v1::ListTicketsRequest()));
  for (const v1::Ticket& ticket : tickets.tickets()) {
    doc.tickets.push_back(ticket);
  }
  // Both lists of set-aside entries are taken after the two calls have succeeded, so a failed
  // ticket call leaves the damaged account list empty too.
  doc.damaged_accounts = daemon::AsideOf(accounts);
  doc.damaged_tickets = daemon::AsideOf(tickets);
  QO_ASSIGN_OR_RETURN(
      v1::ListAWSSessionsResponse aws,
      api.Call<v1::ListAWSSessionsResponse>(inv.ctx, "ListAWSSessions",
                                            v1::ListAWSSessionsRequest()));
  for (const v1::AWSSession& s : aws.sessions()) {
    Time expires = TimeOf(s.expires_at());
    // Sessions that have already expired are dropped, including one that expires at exactly the
    // current moment. The Azure loop below applies the same test.
    if (expires > Now(inv)) {
      doc.aws_sessions.push_back(
          {s.profile(), s.account(), s.role_arn(), expires});
    }
  }
  QO_ASSIGN_OR_RETURN(
      v1::ListAzureSessionsResponse azure,
      api.Call<v1::ListAzureSessionsResponse>(inv.ctx, "ListAzureSessions",
                                              v1::ListAzureSessionsRequest()));
  for (const v1::AzureSession& s : azure.sessions()) {
    if (TimeOf(s.expires_at()) > Now(inv)) doc.azure_sessions.push_back(s);
  }
  return Ok();
}

// Asks two separate questions: whether the agent answers on its socket, and how the ssh config
// files are set up. Their failures go to separate fields, agent_error and error, so an agent that
// is down does not hide the state of the files.
SshStatus CollectSsh(const Invocation& inv, const scope::Paths& paths) {
  SshStatus ssh;
  Status probed = sshagent::Probe(inv.ctx, paths.ssh_agent_socket);
  if (probed) {
    ssh.agent_answers = true;
  } else {
    ssh.agent_error = probed.error().Text();
  }
  Result<sshconfig::Setup> setup = sshconfig::SshSetup(inv, paths);
  // Without a setup there are no paths to inspect, so the file checks are skipped and the agent
  // result is returned alone.
  if (!setup) {
    ssh.error = setup.error().Text();
    return ssh;
  }
  ssh.config = sshconfig::ConfigPath(*setup);
  ssh.fragment = sshconfig::FragmentPath(*setup);
  // The condition tests whether the check itself worked; the answer is the dereferenced value. The
  // three checks run independently and share ssh.error, so when several fail the text of the last
  // one remains.
  if (Result<bool> installed = sshconfig::Installed(*setup); installed) {
    ssh.include_present = *installed;
  } else {
    ssh.error = installed.error().Text();
  }
  if (Result<bool> present = sshconfig::AgentFragmentPresent(*setup); present) {
    ssh.fragment_present = *present;
  } else {
    ssh.error = present.error().Text();
  }
  if (auto others = sshconfig::OtherIdentityAgents(*setup); others) {
    ssh.other_identity_agents = *others;
  } else {
    ssh.error = others.error().Text();
  }
  return ssh;
}

}  // namespace

// The service account named by QO_SERVICE_ACCOUNT, and how it signs in (or
// why it cannot).
AccountRow ServiceAccountRow(Invocation& inv, const std::string& env,
                             const std::string& server) {
  AccountRow row;
  row.env = env;
  row.name = inv.service_account_qor;
  row.server = server;
  // Session expiry, user id and key fields are not set for this row; the sign-in part carries
  // either the method or the error instead, and ServiceAccountSignIn turns it into text.
  signin::ServiceAccountRowPart part = signin::ServiceAccountRow(inv);
  row.service_account = ServiceAccountPart{part.sign_in, part.error};
  return row;
}

AccountRow AccountOf(const Invocation& inv, const v1::Account& account) {
  AccountRow row;
  row.env = account.env();
  row.name = account.name();
  row.email = account.email();
  row.server = account.server_url();
  row.user_id = account.user_id();
  // An account without an expiry keeps the optional empty, which lets AccountJSON leave the key
  // out.
  if (account.has_session_expires_at()) {
    row.session_expires = TimeOf(account.session_expires_at());
  }
  // A missing expiry is compared as a default Time, so it reads as ended under a normal clock. The
  // boundary also counts as ended: with an expiry of 10:00, the session is live at 09:59 and ended
  // at 10:00.
  row.session_ended = !(Now(inv) < row.session_expires.value_or(Time()));
  row.is_default = account.is_default();
  row.sign_in_key = account.sign_in_key();
  row.sign_in_key_fallback = account.sign_in_key_fallback();
  row.device_key_error = account.device_key_error();
  return row;
}

// Used for daemon accounts and for the service account row, so the parts that apply to one kind
// are written when they are set.
Json AccountJSON(const AccountRow& row) {
  Json j = Json::object();
  j["env"] = row.env;
  j["name"] = row.name;
  j["email"] = row.email;
  j["server"] = row.server;
  j["user_id"] = row.user_id;
  // A default Time stands for no expiry and is left out, just like an empty optional;
  // session_ended is still written.
  if (row.session_expires && *row.session_expires != Time()) {
    j["session_expires"] = UTC(*row.session_expires);
  }
  j["session_ended"] = row.session_ended;
  j["default"] = row.is_default;
  if (row.service_account) {
    // The object is written whenever the row has a service account part, even if neither the
    // method nor the error is set.
    Json sa = Json::object();
    if (!row.service_account->sign_in.empty()) {
      sa["sign_in"] = row.service_account->sign_in;
    }
    if (!row.service_account->error.empty()) {
      sa["error"] = row.service_account->error;
    }
    j["service_account"] = std::move(sa);
  }
  // Always present, empty when the store of the key is not known.
  j["sign_in_key"] = row.sign_in_key;
  if (!row.sign_in_key_fallback.empty()) {
    j["sign_in_key_fallback"] = row.sign_in_key_fallback;
  }
  if (!row.device_key_error.empty()) {
    j["device_key_error"] = row.device_key_error;
  }
  return j;
}

// Keys written without a condition are present in every report, with null for empty lists. Keys
// behind a condition are absent when there is nothing to tell, so a reader of the JSON must accept
// both forms.
Json StatusJSON(const StatusDoc& doc) {
  Json j = Json::object();
  j["identity"] = doc.identity;
  Json config = Json::object();
  config["path"] = doc.config.path;
  config["ok"] = doc.config.ok;
  if (!doc.config.error.empty()) config["error"] = doc.config.error;
  if (!doc.config.unknown_keys.empty()) {
    config["unknown_keys"] = Strings(doc.config.unknown_keys);
  }
  j["config"] = std::move(config);

  const DaemonSummary& d = doc.daemon;
  Json daemon = Json::object();
  daemon["running"] = d.running;
  if (!d.version.empty()) daemon["version"] = d.version;
  daemon["client_version"] = d.client_version;
  // Zero means that no process id was learned, as when the daemon did not answer.
  if (d.pid != 0) daemon["pid"] = d.pid;
  if (!d.error.empty()) daemon["error"] = d.error;
  if (d.access_denied) daemon["access_denied"] = true;
  if (!d.service_unit.empty()) daemon["service_unit"] = d.service_unit;
  daemon["enabled"] = d.enabled;
  j["daemon"] = std::move(daemon);

  // Null means that neither the daemon nor the settings file could supply rows, which differs from
  // a list of front ends that are off.
  j["front_ends"] =
      doc.front_ends ? FrontEndsJSON(*doc.front_ends) : Json(nullptr);

  const SshStatus& s = doc.ssh;
  Json ssh = Json::object();
  ssh["config"] = s.config;
  ssh["include_present"] = s.include_present;
  ssh["fragment"] = s.fragment;
  ssh["fragment_present"] = s.fragment_present;
  if (!s.other_identity_agents.empty()) {
    ssh["other_identity_agents"] = Strings(s.other_identity_agents);
  }
  ssh["agent_answers"] = s.agent_answers;
  if (!s.agent_error.empty()) ssh["agent_error"] = s.agent_error;
  if (!s.error.empty()) ssh["error"] = s.error;
  j["ssh"] = std::move(ssh);

  j["socket_dir"] = doc.socket_dir;
  j["state_key"] = doc.state_key;
  Json env = Json::object();
  env["name"] = doc.env.name;
  if (!doc.env.server.empty()) env["server"] = doc.env.server;
  if (!doc.env.auth.empty()) env["auth"] = doc.env.auth;
  if (!doc.env.app.empty()) env["app"] = doc.env.app;
  if (!doc.env.error.empty()) env["error"] = doc.env.error;
  j["env"] = std::move(env);

  j["accounts"] = ListOrNull(doc.accounts, AccountJSON);
  j["other_env_accounts"] = doc.other_env_accounts;
  j["tickets"] = ListOrNull(doc.tickets, frame::TicketJSON);
  // Damaged account and ticket entries share one array, accounts first, and the key is absent when
  // both lists are empty.
  if (!doc.damaged_accounts.empty() || !doc.damaged_tickets.empty()) {
    Json damaged = Json::array();
    for (const std::string& f : doc.damaged_accounts) damaged.push_back(f);
    for (const std::string& f : doc.damaged_tickets) damaged.push_back(f);
    j["damaged_entries"] = std::move(damaged);
  }
  j["aws_sessions"] = ListOrNull(doc.aws_sessions, [](const AwsSessionRow& r) {
    Json a = Json::object();
    a["profile"] = r.profile;
    a["account"] = r.account;
    a["role_arn"] = r.role_arn;
    a["expires"] = UTC(r.expires);
    return a;
  });
  j["azure_sessions"] = ListOrNull(doc.azure_sessions, AzureJSON);
  if (!doc.daemon_state_error.empty()) {
    j["daemon_state_error"] = doc.daemon_state_error;
  }
  // The service account has its own key and is not added to the accounts list, which holds what
  // the daemon API returned.
  if (doc.service_account) {
    j["service_account"] = AccountJSON(*doc.service_account);
  }
  if (doc.update) j["update"] = *doc.update;
  return j;
}

// Does not fail: the error text is stored in the result, and callers take an empty error to mean
// that the environment resolved.
EnvStatus ActiveEnv(Invocation& inv) {
  EnvStatus env;
  Result<std::string> name = inv.EnvName();
  if (!name) {
    // When the name cannot be settled, the raw flag value is reported so that the reader can see
    // what was asked for.
    env.name = inv.env_flag;
    env.error = name.error().Text();
    return env;
  }
  env.name = *name;
  Result<env::Env> resolved =
      inv.sys->envs->Resolve(*name, frame::ResolverSettings(inv));
  if (!resolved) {
    // The name stays set here while the server, auth and app addresses stay empty, since those
    // come from the resolved environment.
    env.error = resolved.error().Text();
    return env;
  }
  env.server = resolved->server_url;
  env.auth = resolved->auth_url;
  env.app = resolved->app_url;
  return env;
}

// Fails when the paths cannot be obtained, because everything else depends on them. The paths are
// returned with the document since RunStatus needs them again for the service line.
Result<Collected> CollectStatus(Invocation& inv) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  StatusDoc doc;
  doc.identity = paths.machine ? "machine" : "user";
  doc.socket_dir = paths.socket_dir;

  doc.config.path = paths.config_file;
  Result<config::Config> settings = config::Config::Load(paths.config_file);
  // A config file that does not load is reported and not fatal; the settings result is tested
  // again below before the front ends are read from it.
  if (settings) {
    doc.config.ok = true;
    doc.config.unknown_keys = settings->Unknown();
  } else {
    doc.config.error = settings.error().Text();
  }

  doc.daemon.client_version = inv.sys->version;
  auto [starter, on] = service::StartSource(inv, paths);
  doc.daemon.service_unit = starter;
  doc.daemon.enabled = on;

  doc.state_key = statekey::StateKeeper(*inv.sys, paths)->Protection();
  doc.env = ActiveEnv(inv);
  // The update check is made for a named environment, so it is skipped when that environment did
  // not resolve.
  if (doc.env.error.empty()) {
    doc.update = frame::UpdateStatus(*inv.sys, paths, doc.env.name);
  }

  daemon::Client client = daemon::NewClient(paths);
  Result<v1::StatusResponse> status = client.Status(inv.ctx);
  if (status) {
    doc.daemon.running = true;
    doc.daemon.version = status->version();
    doc.daemon.pid = status->pid();
    doc.front_ends = FrontEndRows(status->front_ends());
  } else if (!Is(status.error(), daemon::kErrNotRunning)) {
    doc.daemon.access_denied = Is(status.error(), localsock::kErrRefused);
    doc.daemon.error = ExplainRefusal(inv, status.error()).Text();
  }
  // The daemon's own answer takes precedence. The settings file is the fallback when the daemon
  // gave none, and if the file did not load either, front_ends stays unset.
  if (!doc.daemon.running && settings) {
    doc.front_ends =
        ConfigFrontEnds(*settings, paths, !doc.daemon.error.empty());
  }

  Status state = Ok();
  // With a service account the state comes from the backend that daemon::Local returns, whether or
  // not the daemon answered above. Otherwise the daemon is asked, and only if it is running; when
  // it is not, state stays Ok and no daemon_state_error is recorded.
  if (!inv.service_account_qor.empty()) {
    doc.service_account =
        ServiceAccountRow(inv, doc.env.name, doc.env.server);
    Result<daemon::Client*> backend = daemon::Local(inv);
    state = backend ? DaemonState(inv, **backend, doc)
                    : Status(Fail(std::move(backend).error()));
  } else if (doc.daemon.running) {
    state = DaemonState(inv, client, doc);
  }
  if (!state) doc.daemon_state_error = state.error().Text();

  doc.ssh = CollectSsh(inv, paths);
  return Collected{std::move(doc), std::move(paths)};
}

// The order of the tests matters. A version mismatch must come before the plain running line, and
// access_denied before the general error, because a refusal sets both fields. A daemon at 1.2 with
// a client at 1.3 gets the restart hint.
std::string DaemonLine(const DaemonSummary& d) {
  if (d.running && d.version != d.client_version) {
    return fmt::format(
        "running, pid {}, version {} (this client is {}: qo daemon restart)",
        d.pid, d.version, d.client_version);
  }
  if (d.running) return fmt::format("running, pid {}, version {}", d.pid, d.version);
  if (d.access_denied) return "access denied: " + d.error;
  if (!d.error.empty()) return "does not answer: " + d.error;
  return "not running (qo daemon start)";
}

// Each answer names the command that fits the kind of starter, so the enabled case is settled
// first and the general "not enabled" is what remains.
std::string ServiceState(const DaemonSummary& d, const scope::Paths& paths) {
  if (d.enabled) return "enabled";
  if (IsAllUsersStarter(d.service_unit)) return "off for you (qo daemon enable)";
  // Matches the starter's display text exactly, so this wording has to stay in step with the text
  // that service::StartSource returns.
  if (d.service_unit == "the systemd user unit") {
    std::string text = "disabled for all users (" + std::string(kGlobalEnable) + ")";
    // Two switches can be off at once, one for all users and one for this user. The second is
    // added to the line so that the reader learns that both need turning on.
    if (service::StartTurnedOff(paths)) {
      text += ", and you turned it off (qo daemon enable)";
    }
    return text;
  }
  return "not enabled (qo daemon enable)";
}

std::string DaemonAbsence(const DaemonSummary& d) {
  return d.error.empty() ? "the daemon is not running"
                         : "qo cannot reach the daemon";
}

// Uses the same comparison as AccountOf, so the words agree with session_ended: an expiry equal to
// now is already ended.
std::string SessionLine(const Invocation& inv, const AccountRow& row) {
  Time now = Now(inv);
  Time expiry = row.session_expires.value_or(Time());
  if (now < expiry) return "session until " + humantime::Local(now, expiry);
  return "session ended " + humantime::At(now, expiry) + " (qo auth login)";
}

std::string SignInKeyWords(const AccountRow& row) {
  if (row.sign_in_key_fallback.empty()) return row.sign_in_key;
  return row.sign_in_key + " (" + row.sign_in_key_fallback + ")";
}

// An error takes precedence over the sign-in method, and a row without a service account gives an
// empty string.
std::string ServiceAccountSignIn(const AccountRow& row) {
  if (!row.service_account) return "";
  if (!row.service_account->error.empty()) {
    return "can't sign in: " + row.service_account->error;
  }
  return row.service_account->sign_in;
}

namespace {

void PrintEnv(Invocation& inv, const EnvStatus& env) {
  if (!env.error.empty()) {
    (void)termtext::Fprintf(inv.Out(), "env        {}\n", env.error);
    return;
  }
  (void)termtext::Fprintf(inv.Out(), "env        {}: server {}\n", env.name,
                          env.server);
  // The second line depends on the auth address alone; the app address is shown with it and has no
  // line of its own.
  if (!env.auth.empty()) {
    (void)termtext::Fprintf(inv.Out(), "           auth {}, app {}\n", env.auth,
                            env.app);
  }
}

void PrintDaemonState(Invocation& inv, const StatusDoc& doc) {
  Writer& out = inv.Out();
  if (doc.service_account) {
    (void)termtext::Fprintf(out, "account    {} (service account)  {}  {}\n",
                            doc.service_account->name,
                            doc.service_account->server,
                            ServiceAccountSignIn(*doc.service_account));
  }
  // A service account does not need a running daemon for its state, so this early exit applies to
  // ordinary sign-ins only.
  if (!doc.daemon.running && !doc.service_account) {
    (void)termtext::Fprintf(out, "accounts   unknown: {}\n",
                            DaemonAbsence(doc.daemon));
    return;
  }
  // Rows collected before the failure are not printed here, though StatusJSON still includes them
  // next to the error.
  if (!doc.daemon_state_error.empty()) {
    (void)termtext::Fprintf(out, "accounts   unknown: {}\n",
                            doc.daemon_state_error);
    return;
  }
  if (doc.accounts.empty() && !doc.service_account) {
    (void)termtext::Fprintf(out, "accounts   none in {} (qo auth login)\n",
                            doc.env.name);
  }
  for (const AccountRow& row : doc.accounts) {
    (void)termtext::Fprintf(out, "account    {}{}  {}  {}\n", row.name,
                            row.is_default ? " (default)" : "", row.server,
                            SessionLine(inv, row));
    (void)termtext::Fprintf(out, "           sign-in key: {}\n",
                            SignInKeyWords(row));
    if (!row.device_key_error.empty()) {
      (void)termtext::Fprintf(out, "           device key can't sign ({})\n",
                              row.device_key_error);
    }
  }
  if (doc.other_env_accounts > 0) {
    (void)termtext::Fprintf(out,
                            "           {} more in other environments (qo "
                            "auth list)\n",
                            doc.other_env_accounts);
  }
  // These lines go to the error stream, which keeps the report on standard output unchanged.
  // AsideLine may return an empty string, in which case nothing is printed.
  for (const auto& [what, files] :
       {std::pair{"accounts", &doc.damaged_accounts},
        std::pair{"tickets", &doc.damaged_tickets}}) {
    std::string line = daemon::AsideLine(what, *files);
    if (!line.empty()) (void)termtext::Fprintf(inv.Err(), "{}\n", line);
  }
  int pending = 0;
  // Adds 1 for each pending ticket. The held figure is the whole list, pending ones included:
  // three tickets with one pending print "3 held, 1 waiting for approval".
  for (const v1::Ticket& t : doc.tickets) pending += t.state() == "pending";
  (void)termtext::Fprintf(out,
                          "requests   {} held, {} waiting for approval (qo "
                          "vault ticket list)\n",
                          doc.tickets.size(), pending);
  Time now = Now(inv);
  for (const AwsSessionRow& s : doc.aws_sessions) {
    (void)termtext::Fprintf(out, "aws        {}  {}  until {}\n", s.profile,
                            s.role_arn, humantime::Local(now, s.expires));
  }
  for (const v1::AzureSession& s : doc.azure_sessions) {
    (void)termtext::Fprintf(out, "azure      {}  client {}  until {}\n",
                            s.profile(), s.client_id(),
                            humantime::Local(now, TimeOf(s.expires_at())));
  }
}

}  // namespace

// Collects first and prints afterwards, so the JSON and text forms come from the same document.
// Problems found while collecting are part of the output, and the command still returns Ok for
// them.
Status RunStatus(Invocation& inv, std::span<const std::string>) {
  QO_ASSIGN_OR_RETURN(Collected collected, CollectStatus(inv));
  const StatusDoc& doc = collected.doc;
  if (inv.json) return inv.PrintJSON(StatusJSON(doc));
  Writer& out = inv.Out();
  QO_TRY(termtext::Fprintf(out, "identity   {}\n", doc.identity));
  QO_TRY(termtext::Fprintf(
      out, "config     {} ({})\n", doc.config.path,
      doc.config.ok ? std::string("parses")
                    : "does not parse: " + doc.config.error));
  QO_TRY(termtext::Fprintf(out, "daemon     {}\n", DaemonLine(doc.daemon)));
  if (!doc.daemon.service_unit.empty()) {
    QO_TRY(termtext::Fprintf(out, "service    {}: {}\n",
                             doc.daemon.service_unit,
                             ServiceState(doc.daemon, collected.paths)));
  }
  // The heading is printed even when no rows are known, so an empty section means that the front
  // ends could not be determined.
  std::string front = "Front ends:\n";
  if (doc.front_ends) {
    for (const FrontEndRow& row : *doc.front_ends) {
      front += "  " + FrontEndLine(row) + "\n";
    }
  }
  QO_TRY(out.Write(front));
  std::string include;
  // The Include line is checked before the fragment it points to. If both are missing, the reader
  // sees "absent", and the same setup command is suggested in either case.
  if (!doc.ssh.include_present) {
    include = "absent (qo ssh-agent setup)";
  } else if (!doc.ssh.fragment_present) {
    include = "present, but " + doc.ssh.fragment +
              " is missing (qo ssh-agent setup)";
  } else {
    include = "present";
  }
  QO_TRY(termtext::Fprintf(out, "ssh        {}: Include {}\n", doc.ssh.config,
                           include));
  QO_TRY(termtext::Fprintf(out, "state key  {}\n", doc.state_key));
  // This helper and PrintDaemonState discard write failures, unlike the lines above, where a
  // failed write ends the command.
  PrintEnv(inv, doc.env);
  // The update value is a JSON object that may lack a message or hold an empty one; in both cases
  // the line is left out.
  if (doc.update && doc.update->contains("message")) {
    std::string message = doc.update->value("message", "");
    if (!message.empty()) {
      QO_TRY(termtext::Fprintf(out, "update     {}\n", message));
    }
  }
  PrintDaemonState(inv, doc);
  return Ok();
}

}  // namespace qo::commands
