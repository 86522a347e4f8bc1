// The ssh-agent commands: the silent probe, the listing of what the
// daemon's agent serves, its set-up and the request of a certificate.

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "commands/runs.h"
#include "commands/ssh_agent.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "daemon/client.h"
#include "daemon/localsock.h"
#include "daemon/server.h"
#include "engine/ssh/certs.h"
#include "frame/config.h"
#include "frame/humantime.h"
#include "frame/invocation.h"
#include "frame/termtext.h"
#include "frame/waiting.h"
#include "integrations/accounts.h"
#include "integrations/form.h"
#include "quellora/enclaveservices/ssh/v2/user_principal_params.pb.h"
#include "ssh/agent.h"
#include "ssh/cert.h"
#include "ssh/keys.h"
#include "sshagent/probe.h"
#include "integrations/sshconfig.h"

namespace qo::commands {
namespace {

using frame::Invocation;

// An error without text: the command prints nothing and exits 1.
Error AgentAbsent() { return Error::New(""); }

Time NowOf(const Invocation& inv) {
  return inv.sys->now ? inv.sys->now() : Time();
}

// A certificate's end in seconds: a valid-before read as a signed count
// between 0 and the far future, else the far future.
int64_t CertUntil(const ssh::Certificate& cert) {
  int64_t far = engine::sshcerts::FarFuture().time_since_epoch().count();
  auto seconds = static_cast<int64_t>(cert.valid_before);
  if (seconds < 0 || seconds > far) return far;
  return seconds;
}

struct AgentKey {
  std::string type;
  std::string fingerprint;
  std::string comment;
  std::string public_key;
  std::vector<std::string> principals;
  std::optional<int64_t> valid_before;
};

AgentKey KeyOf(const ssh::Identity& id) {
  AgentKey key;
  key.type = ssh::BlobType(id.blob);
  key.comment = id.comment;
  key.public_key = ssh::AuthorizedKeyLine(id.blob);
  key.fingerprint = ssh::Fingerprint(id.blob);
  if (Result<ssh::Certificate> cert = ssh::ParseCertificate(id.blob)) {
    // As ssh-add -l names it: by the certified key.
    key.fingerprint = ssh::Fingerprint(cert->key.blob);
    key.principals = cert->principals;
    key.valid_before = CertUntil(*cert);
  }
  return key;
}

// The daemon's served certificates; empty on any failure.
std::vector<daemon::v1::SSHCertificate> AgentCerts(Invocation& inv,
                                                   const scope::Paths& paths) {
  std::vector<daemon::v1::SSHCertificate> out;
  daemon::Client client = daemon::NewClient(paths);
  Result<daemon::v1::ListSSHCertsResponse> listed =
      client.API().Call<daemon::v1::ListSSHCertsResponse>(
          inv.ctx, "ListSSHCerts", daemon::v1::ListSSHCertsRequest());
  if (!listed) return out;
  for (const auto& cert : listed->certificates()) out.push_back(cert);
  return out;
}

std::string Joined(const auto& items) {
  std::string out;
  for (const auto& item : items) {
    out += (out.empty() ? "" : ", ") + std::string(item);
  }
  return out;
}

namespace sshv2 = ::quellora::enclaveservices::ssh::v2;

Duration DurationOf(const ::google::protobuf::Duration& d) {
  return std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos());
}

// Whether the agent's own listing holds the certificate the daemon lists:
// the same certified key, principals and end. The daemon keeps a
// certificate after ssh-add -D took it from the agent, so its listing
// alone does not say that the agent still serves it.
bool AgentHolds(Invocation& inv, const scope::Paths& paths,
                const daemon::v1::SSHCertificate& listed) {
  auto [ctx, cancel] = WithTimeout(inv.ctx, std::chrono::seconds(2));
  Result<localsock::Fd> conn = localsock::Dial(ctx, paths.ssh_agent_socket);
  if (!conn) {
    cancel();
    return false;
  }
  Result<std::vector<ssh::Identity>> ids = ssh::AgentClient(conn->get(), ctx).List();
  conn->Reset();
  cancel();
  if (!ids) return false;
  for (const ssh::Identity& id : *ids) {
    Result<ssh::Certificate> cert = ssh::ParseCertificate(id.blob);
    if (!cert) continue;
    if (ssh::Fingerprint(cert->key.blob) != listed.key_fingerprint()) continue;
    if (CertUntil(*cert) != listed.valid_before().seconds()) continue;
    if (!std::equal(cert->principals.begin(), cert->principals.end(),
                    listed.principals().begin(), listed.principals().end())) {
      continue;
    }
    return true;
  }
  return false;
}

// The certificate the daemon keeps for the account and principal with at
// least `min_remaining` left, while the agent still serves it.
Result<std::optional<daemon::v1::SSHCertificate>> CachedCert(
    Invocation& inv, daemon::Client& client, const scope::Paths& paths,
    std::string_view account, std::string_view principal_id,
    Duration min_remaining) {
  QO_ASSIGN_OR_RETURN(daemon::v1::ListSSHCertsResponse listed,
                      client.API().Call<daemon::v1::ListSSHCertsResponse>(
                          inv.ctx, "ListSSHCerts", daemon::v1::ListSSHCertsRequest()));
  Time now = NowOf(inv);
  for (const daemon::v1::SSHCertificate& cert : listed.certificates()) {
    if (cert.account_name() != account || cert.principal_id() != principal_id) continue;
    Time end{std::chrono::seconds(cert.valid_before().seconds())};
    if (end - now < min_remaining) continue;
    if (!AgentHolds(inv, paths, cert)) return std::optional<daemon::v1::SSHCertificate>();
    return std::optional(cert);
  }
  return std::optional<daemon::v1::SSHCertificate>();
}

struct CertChoice {
  Duration duration{};
  std::string reason;
};

// The duration (--duration, else the window's default, checked against the
// window) and the reason, asked in the form on a terminal.
Result<CertChoice> CertChoices(Invocation& inv, const vault::Target& target,
                               const CertWindow& window) {
  std::string flag = inv.FlagValue("duration");
  QO_ASSIGN_OR_RETURN(Duration d,
                      integrations::DurationFlag("duration", flag, window.def));
  QO_TRY(CheckCertDuration(window, d, target.Display()));
  bool terminal = inv.sys->terminal && inv.sys->terminal();
  if (!integrations::ShowForm(terminal, inv.reason_set,
                              inv.FlagValue("no-input") == "true")) {
    return CertChoice{d, inv.reason};
  }
  integrations::Form form;
  form.title = "SSH principal " + target.Display();
  form.duration = d;
  if (!window.fixed && flag.empty()) {
    form.choices = integrations::Choices(window.min, window.max);
  }
  if (!inv.sys->form) return Failf("the form: this program shows no form");
  QO_TRY(inv.sys->form(inv.ctx, form, *inv.sys->in, *inv.sys->err));
  return CertChoice{form.duration, form.reason};
}

}  // namespace

Json SSHCertJSON(const daemon::v1::SSHCertificate& cert) {
  Json j = Json::object();
  j["account"] = cert.account_name();
  j["key_fingerprint"] = cert.key_fingerprint();
  j["principal"] = cert.principal();
  j["principals"] = Json::array();
  for (const std::string& p : cert.principals()) j["principals"].push_back(p);
  j["valid_before"] =
      FormatUnixRFC3339(cert.valid_before().seconds(), 0).value_or("");
  return j;
}

Status PrintSSHAgentCert(Invocation& inv,
                         const daemon::v1::SSHCertificate& cert) {
  if (inv.json) return inv.PrintJSON(SSHCertJSON(cert));
  Time now = NowOf(inv);
  QO_TRY(termtext::Fprintf(inv.Out(),
                           "The qo agent serves a certificate from {} until {}.\n",
                           cert.principal(),
                           humantime::Local(now, cert.valid_before().seconds())));
  return termtext::Fprintf(inv.Out(), "It logs in as {}.\n",
                           Joined(cert.principals()));
}

Status RunSSHAgentStatus(Invocation& inv, std::span<const std::string>) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  QO_ASSIGN_OR_RETURN(config::Config settings, inv.LoadConfig());
  Result<config::Value> on_value = settings.Get("frontends.ssh_agent");
  bool on = on_value && on_value->value == "true";
  std::string upstream = settings.String("ssh_agent.upstream");
  std::string upstream_error;
  const std::string& socket = paths.ssh_agent_socket;

  Status probed = sshagent::Probe(inv.ctx, socket);
  std::string error = probed ? "" : probed.error().Text();

  daemon::Client client = daemon::NewClient(paths);
  if (Result<daemon::v1::StatusResponse> status = client.Status(inv.ctx)) {
    for (const auto& front_end : status->front_ends()) {
      if (front_end.name() != "ssh_agent") continue;
      upstream = front_end.ssh_agent().upstream();
      upstream_error = front_end.ssh_agent().upstream_error();
    }
  }

  std::string ssh_config, fragment;
  bool include_present = false, fragment_present = false;
  if (Result<sshconfig::Setup> setup = sshconfig::SshSetup(inv, paths)) {
    ssh_config = sshconfig::ConfigPath(*setup);
    fragment = sshconfig::FragmentPath(*setup);
    Result<bool> installed = sshconfig::Installed(*setup);
    include_present = installed && *installed;
    Result<bool> present = sshconfig::AgentFragmentPresent(*setup);
    fragment_present = present && *present;
  }
  std::vector<daemon::v1::SSHCertificate> certs = AgentCerts(inv, paths);

  if (inv.json) {
    Json doc = Json::object();
    if (certs.empty()) {
      doc["certificates"] = nullptr;
    } else {
      doc["certificates"] = Json::array();
      for (const auto& cert : certs) doc["certificates"].push_back(SSHCertJSON(cert));
    }
    doc["on"] = on;
    doc["socket"] = socket;
    doc["answers"] = bool(probed);
    if (!error.empty()) doc["error"] = error;
    if (!upstream.empty()) doc["upstream"] = upstream;
    if (!upstream_error.empty()) doc["upstream_error"] = upstream_error;
    doc["include_present"] = include_present;
    doc["ssh_config"] = ssh_config;
    doc["fragment"] = fragment;
    doc["fragment_present"] = fragment_present;
    return inv.PrintJSON(doc);
  }
  Writer& out = inv.Out();
  QO_TRY(termtext::Fprintf(out, "config     {} (frontends.ssh_agent)\n",
                           on ? "on" : "off"));
  QO_TRY(termtext::Fprintf(out, "socket     {}\n", socket));
  if (probed) {
    QO_TRY(out.Write("answers    yes\n"));
  } else {
    QO_TRY(termtext::Fprintf(out, "answers    no ({})\n", error));
  }
  if (upstream.empty()) {
    QO_TRY(out.Write("upstream   none (ssh sees qo's keys only)\n"));
  } else if (!upstream_error.empty()) {
    QO_TRY(termtext::Fprintf(out, "upstream   {} (does not answer: {})\n",
                             upstream, upstream_error));
  } else {
    QO_TRY(termtext::Fprintf(out, "upstream   {}\n", upstream));
  }
  QO_TRY(termtext::Fprintf(out, "ssh config {}: Include {}\n", ssh_config,
                           include_present ? "yes" : "no (run qo ssh-agent setup)"));
  QO_TRY(termtext::Fprintf(out, "fragment   {}: {}\n", fragment,
                           fragment_present ? "present"
                                            : "missing (run qo ssh-agent setup)"));
  Time now = NowOf(inv);
  int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& cert : certs) {
    int64_t end = cert.valid_before().seconds();
    // Before the end only; exactly at it the certificate has ended.
    if (now_seconds < end) {
      QO_TRY(termtext::Fprintf(out, "cert       {} as {}, until {}\n",
                               cert.principal(), Joined(cert.principals()),
                               humantime::Local(now, end)));
    } else {
      QO_TRY(termtext::Fprintf(out, "cert       {} expired {}: run qo ssh-agent cert {}\n",
                               cert.principal(), humantime::At(now, end),
                               cert.principal()));
    }
  }
  return Ok();
}

Result<CertWindow> WindowOf(const sshv2::Lifetime& lifetime) {
  if (lifetime.has_fixed() && lifetime.fixed().has_value()) {
    Duration v = DurationOf(lifetime.fixed().value());
    return CertWindow{true, v, v, v};
  }
  if (lifetime.has_modifiable() && lifetime.modifiable().has_range()) {
    const sshv2::LifetimeRange& range = lifetime.modifiable().range();
    Duration min = DurationOf(range.min());
    Duration max = DurationOf(range.max());
    if (min > Duration::zero() && max >= min) {
      Duration def = DurationOf(lifetime.modifiable().default_value().value());
      if (def < min || def > max) def = min;
      return CertWindow{false, def, min, max};
    }
  }
  return Failf("the principal sets no certificate lifetime");
}

Status CheckCertDuration(const CertWindow& window, Duration d,
                         std::string_view display) {
  if (window.fixed && d != window.min) {
    return Failf("--duration {}: {} issues certificates for exactly {}",
                 FormatDuration(d), display, FormatDuration(window.min));
  }
  if (!window.fixed && (d < window.min || d > window.max)) {
    return Failf("--duration {}: {} issues certificates for {} to {}",
                 FormatDuration(d), display, FormatDuration(window.min),
                 FormatDuration(window.max));
  }
  return Ok();
}

Status RunSSHAgentCert(Invocation& inv, std::span<const std::string> args) {
  if (inv.standalone) {
    return Failf("the qo agent runs in the daemon, so qo ssh-agent cert takes no --standalone");
  }
  bool force = inv.FlagValue("force") == "true";
  QO_ASSIGN_OR_RETURN(Duration min_remaining,
                      integrations::DurationFlag("min-remaining",
                                                 inv.FlagValue("min-remaining"),
                                                 std::chrono::minutes(10)));
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, args[0]));
  QO_TRY(RequireKind(target, "ssh-user-principal"));
  sshv2::UserPrincipalParams params;
  QO_TRY(RecordParams(inv, browser, target, params));
  Result<CertWindow> window = WindowOf(params.principal().lifetime());
  if (!window) return Fail(Wrapf(std::move(window).error(), "{}", target.Display()));

  QO_ASSIGN_OR_RETURN(daemon::v1::Account account, integrations::SelectedAccount(inv));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  if (!force) {
    QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
    QO_ASSIGN_OR_RETURN(std::optional<daemon::v1::SSHCertificate> cached,
                        CachedCert(inv, *client, paths, account.name(),
                                   target.NodeID(), min_remaining));
    if (cached) {
      QO_TRY(termtext::Fprintf(
          inv.Err(), "{} has a certificate until {}. Use --force to request a new one.\n",
          target.Display(), humantime::Local(NowOf(inv), cached->valid_before().seconds())));
      return PrintSSHAgentCert(inv, *cached);
    }
  }
  QO_ASSIGN_OR_RETURN(CertChoice choice, CertChoices(inv, target, *window));

  daemon::v1::SSHCertRequest request;
  request.set_account(account.name());
  request.set_env(account.env());
  request.set_vault_id(target.vault_id);
  request.set_principal_id(target.NodeID());
  request.set_subject(target.Display());
  auto seconds = std::chrono::floor<std::chrono::seconds>(choice.duration);
  request.mutable_duration()->set_seconds(seconds.count());
  request.mutable_duration()->set_nanos(
      static_cast<int32_t>((choice.duration - seconds).count()));
  request.set_reason(choice.reason);
  request.set_no_wait(inv.no_wait);
  QO_ASSIGN_OR_RETURN(rpc::Stream<daemon::v1::SSHCertResponse> stream,
                      client->API().CallStream<daemon::v1::SSHCertResponse>(
                          inv.ctx, "SSHCert", request));
  QO_ASSIGN_OR_RETURN(
      daemon::v1::TicketResult result,
      frame::AwaitTicket(inv, stream,
                         [](const daemon::v1::SSHCertResponse& m) { return m.event(); }));
  if (result.has_ended()) return Fail(frame::Ended(result.ended()));
  return PrintSSHAgentCert(inv, result.ssh_certificate());
}

bool IsLaunchdAgent(std::string_view path) {
  return path.find("/com.apple.launchd.") != std::string_view::npos &&
         path.ends_with("/Listeners");
}

struct Recorded {
  std::string change;
  std::string warning;
};

// Records the person's usual agent (SSH_AUTH_SOCK) as the upstream agent.
Result<Recorded> RecordUpstream(Invocation& inv, config::Config& settings,
                                const scope::Paths& paths) {
  Recorded out;
  std::string socket = inv.sys->getenv ? inv.sys->getenv("SSH_AUTH_SOCK") : "";
  if (socket.empty() && inv.sys->goos == "windows") {
    socket = "\\\\.\\pipe\\openssh-ssh-agent";
  }
  std::string current = settings.String("ssh_agent.upstream");
  if (socket.empty()) {
    if (current.empty()) {
      out.warning =
          "SSH_AUTH_SOCK is not set and ssh_agent.upstream is empty: ssh "
          "sees qo's keys only";
    }
    return out;
  }
  if (daemon::SameSocket(socket, paths.ssh_agent_socket)) {
    out.warning = "SSH_AUTH_SOCK is the qo agent itself: ssh_agent.upstream stays " +
                  (current.empty() ? std::string("empty") : current);
    return out;
  }
  std::string value = IsLaunchdAgent(socket) ? "$SSH_AUTH_SOCK" : socket;
  if (value == current) return out;
  QO_TRY(settings.Set("ssh_agent.upstream", value));
  QO_TRY(settings.Save());
  out.change = "set ssh_agent.upstream = " + value + " in " + settings.Path();
  return out;
}

Status PrintSetup(Invocation& inv, const std::vector<std::string>& changes,
                  const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) {
    QO_TRY(termtext::Fprintf(inv.Err(), "warning: {}\n", w));
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["changes"] = changes;
    if (!warnings.empty()) doc["warnings"] = warnings;
    return inv.PrintJSON(doc);
  }
  if (changes.empty()) return inv.Out().Write("Nothing to change.\n");
  for (const std::string& c : changes) {
    QO_TRY(termtext::Fprintf(inv.Out(), "{}\n", c));
  }
  return Ok();
}

Status RunSSHAgentSetup(Invocation& inv, std::span<const std::string>) {
  if (inv.FlagValue("sk-provider") == "true") {
    return Failf("qo ssh-agent setup --sk-provider: not implemented");
  }
  if (inv.machine) {
    return Failf(
        "qo ssh-agent setup writes your own ~/.ssh/config: run it without "
        "--machine");
  }
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  QO_ASSIGN_OR_RETURN(sshconfig::Setup setup, sshconfig::SshSetup(inv, paths));
  Time now = NowOf(inv);
  if (inv.FlagValue("remove") == "true") {
    QO_ASSIGN_OR_RETURN(std::vector<std::string> removed,
                        sshconfig::Remove(setup, now));
    return PrintSetup(inv, removed, {});
  }
  std::vector<std::string> changes, warnings;
  QO_ASSIGN_OR_RETURN(config::Config settings, inv.LoadConfig());
  QO_ASSIGN_OR_RETURN(Recorded recorded, RecordUpstream(inv, settings, paths));
  if (!recorded.change.empty()) changes.push_back(recorded.change);
  if (!recorded.warning.empty()) warnings.push_back(recorded.warning);
  QO_ASSIGN_OR_RETURN(std::vector<std::string> installed,
                      sshconfig::Install(setup, now));
  // The folder's access list is a Windows matter.
  changes.insert(changes.end(), installed.begin(), installed.end());
  if (setup.guard.empty()) {
    warnings.push_back(
        "ssh uses the qo agent even while the daemon is stopped: the path of "
        "qo.exe has a space and no short name");
  }
  QO_ASSIGN_OR_RETURN(std::vector<std::string> others,
                      sshconfig::OtherIdentityAgents(setup));
  for (const std::string& line : others) {
    warnings.push_back(sshconfig::ConfigPath(setup) + " " + line +
                       ": while the qo agent runs, ssh uses it instead, and it "
                       "forwards only to ssh_agent.upstream");
  }
  Result<config::Value> on = settings.Get("frontends.ssh_agent");
  if (!on || on->value != "true") {
    warnings.push_back(
        "frontends.ssh_agent is off: run qo config set frontends.ssh_agent true");
  }
  daemon::Client client = daemon::NewClient(paths);
  Result<std::optional<daemon::v1::StatusResponse>> reloaded = client.Reload(inv.ctx);
  if (reloaded) {
    changes.push_back("the daemon reloaded its config");
  } else if (Is(reloaded.error(), daemon::kErrNotRunning)) {
    warnings.push_back("the daemon is not running: run qo daemon start");
  } else {
    warnings.push_back("the daemon did not reload its config: " +
                       reloaded.error().Text());
  }
  return PrintSetup(inv, changes, warnings);
}

Status RunSSHAgentProbe(Invocation& inv, std::span<const std::string>) {
  Result<scope::Paths> paths = inv.Paths();
  if (!paths) return Fail(AgentAbsent());
  auto [ctx, cancel] = WithTimeout(inv.ctx, std::chrono::seconds(1));
  Result<localsock::Fd> conn = localsock::Dial(ctx, paths->ssh_agent_socket);
  cancel();
  if (!conn) return Fail(AgentAbsent());
  return Ok();
}

Status RunSSHAgentKeys(Invocation& inv, std::span<const std::string>) {
  QO_ASSIGN_OR_RETURN(scope::Paths paths, inv.Paths());
  const std::string& socket = paths.ssh_agent_socket;
  Result<localsock::Fd> conn = localsock::Dial(inv.ctx, socket);
  if (!conn) {
    return Fail(Wrapf(std::move(conn).error(),
                      "the qo agent does not answer on {} (is the daemon "
                      "running? qo daemon start)",
                      socket));
  }
  Result<std::vector<ssh::Identity>> listed =
      ssh::AgentClient(conn->get(), inv.ctx).List();
  conn->Reset();
  if (!listed) {
    return Fail(Wrap(std::move(listed).error(), "listing the agent's keys"));
  }
  std::vector<AgentKey> keys;
  for (const ssh::Identity& id : *listed) keys.push_back(KeyOf(id));

  if (inv.json) {
    Json doc = Json::array();
    for (const AgentKey& k : keys) {
      Json j = Json::object();
      j["type"] = k.type;
      j["fingerprint"] = k.fingerprint;
      j["comment"] = k.comment;
      j["public_key"] = k.public_key;
      if (!k.principals.empty()) j["principals"] = k.principals;
      if (k.valid_before) {
        j["valid_before"] = FormatUnixRFC3339(*k.valid_before, 0).value_or("");
      }
      doc.push_back(std::move(j));
    }
    return inv.PrintJSON(doc);
  }
  if (keys.empty()) return inv.Out().Write("The agent serves no keys.\n");
  for (const AgentKey& k : keys) {
    if (k.valid_before) {
      std::string principals;
      for (const std::string& p : k.principals) {
        principals += (principals.empty() ? "" : ", ") + p;
      }
      QO_TRY(termtext::Fprintf(
          inv.Out(), "{} {} ({}) as {}, until {}\n", k.fingerprint, k.comment,
          k.type, principals, humantime::Local(NowOf(inv), *k.valid_before)));
    } else {
      QO_TRY(termtext::Fprintf(inv.Out(), "{} {} ({})\n", k.fingerprint,
                               k.comment, k.type));
    }
  }
  return Ok();
}

}  // namespace qo::commands
