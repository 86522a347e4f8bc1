#include "commands/azure_cmd.h"

#include <openssl/crypto.h>

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "commands/az.h"
#include "commands/daemon_report.h"
#include "commands/runs.h"
#include "commands/vault_record.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "frame/cli.h"
#include "frame/config.h"
#include "frame/humantime.h"
#include "frame/scope.h"
#include "frame/shell.h"
#include "frame/system.h"
#include "frame/termtext.h"
#include "frame/transport.h"
#include "frame/waiting.h"
#include "integrations/accounts.h"
#include "integrations/oidcappclient.h"
#include "integrations/profiles.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_input.pb.h"
#include "vault/ref.h"
#include "vault/vault.h"

namespace qo::commands {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;
namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;
using frame::Invocation;
using integrations::AzureProfile;

constexpr std::string_view kGroup = "azure";
constexpr std::string_view kManagementScope = "https://management.azure.com/.default";
constexpr Duration kTokenTimeout = std::chrono::seconds(30);

Time Now(const Invocation& inv) {
  return inv.sys->now ? inv.sys->now() : Clock::Real().Now();
}

std::string Cmd(const Invocation& inv, std::string_view words) {
  return scope::Command(inv.machine, words);
}

bool Switch(const Invocation& inv, std::string_view name) {
  return inv.cmd != nullptr && inv.cmd->GetBool(std::string(name));
}

std::string ConfigureCommand(const Invocation& inv, std::string_view name) {
  return Cmd(inv, fmt::format("azure configure {} --app <ref>", name));
}

Result<std::string> ProfilesPath(Invocation& inv) {
  return integrations::ProfilesFile(inv, kGroup);
}

// ---- Profiles and accounts ---------------------------------------------

Result<AzureProfile> ProfileNamed(Invocation& inv, std::string_view name) {
  QO_ASSIGN_OR_RETURN(std::string path, ProfilesPath(inv));
  QO_ASSIGN_OR_RETURN(auto saved, integrations::ReadProfiles(path));
  auto it = saved.find(std::string(name));
  if (it != saved.end()) return AzureProfile::FromJson(it->first, it->second);
  for (const auto& [saved_name, record] : saved) {
    if (integrations::EqualFold(saved_name, name)) {
      return Failf("no Azure profile {}: the saved profile is {}", Quote(name),
                   saved_name);
    }
  }
  return Failf("no Azure profile {}: run {}", Quote(name), ConfigureCommand(inv, name));
}

Status ProfileAccount(Invocation& inv, const AzureProfile& p) {
  return integrations::ProfileAccount(inv, kGroup, p.name, p.account, p.env);
}

// ---- The app -----------------------------------------------------------

Result<oidcappclient::App> ReadAzureApp(Invocation& inv, const vault::Browser& browser,
                                        const vault::Target& target) {
  QO_TRY(RequireKind(target, "connected-app"));
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  Result<oidcappclient::App> app =
      oidcappclient::ReadApp(record.has_attested() ? &record.attested() : nullptr);
  if (!app) return Fail(Wrapf(std::move(app).error(), "{}", target.Display()));
  if (!app->azure) {
    return Failf("{} is not a Microsoft Entra ID app: its template is {}",
                 target.Display(), app->ProviderName());
  }
  return app;
}

// ---- The daemon's sessions ----------------------------------------------

// GetAzureSession for the profile's settings.
Result<v1::GetAzureSessionResponse> GetSession(Invocation& inv, daemon::Client& client,
                                               const AzureProfile& p) {
  v1::GetAzureSessionRequest request;
  request.set_profile(p.name);
  request.set_env(p.env);
  request.set_account(p.account);
  request.set_vault_id(p.vault_id);
  request.set_app_id(p.app_id);
  request.set_tenant_id(p.tenant_id);
  request.set_client_id(p.client_id);
  return client.API().Call<v1::GetAzureSessionResponse>(inv.ctx, "GetAzureSession", request);
}

// The cached session, or none when the daemon has no live one.
Result<std::optional<v1::AzureSession>> CachedSession(Invocation& inv,
                                                      const AzureProfile& p) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  Result<v1::GetAzureSessionResponse> got = GetSession(inv, *client, p);
  if (!got) {
    if (CodeOf(got.error()) == Code::kNotFound) return std::nullopt;
    return Fail(std::move(got).error());
  }
  return got->session();
}

// The session of a named profile; the daemon's not-found text otherwise.
Result<v1::AzureSession> SessionOfProfile(Invocation& inv, std::string_view name) {
  QO_ASSIGN_OR_RETURN(AzureProfile p, ProfileNamed(inv, name));
  QO_TRY(ProfileAccount(inv, p));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  Result<v1::GetAzureSessionResponse> got = GetSession(inv, *client, p);
  if (!got) {
    const Error* rpc = FindRpc(got.error());
    if (rpc != nullptr && !rpc->RpcMessage().empty()) return Failf("{}", rpc->RpcMessage());
    return Fail(std::move(got).error());
  }
  return got->session();
}

Result<v1::AzureSession> RequestSession(Invocation& inv, const AzureProfile& p) {
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  ref::Ref at = ref::ByNode(p.vault_id, p.app_id);
  at.raw = p.app;
  QO_ASSIGN_OR_RETURN(vault::Target target, browser.Resolve(inv.ctx, at));
  QO_ASSIGN_OR_RETURN(oidcappclient::App app, ReadAzureApp(inv, browser, target));
  if (app.azure->tenant_id != p.tenant_id || app.azure->client_id != p.client_id) {
    return Failf("the app now signs in to client {} of tenant {}, not client {} of tenant "
                 "{}: run {}",
                 app.azure->client_id, app.azure->tenant_id, p.client_id, p.tenant_id,
                 Cmd(inv, fmt::format("azure configure {} --app {}", p.name, Quote(p.app))));
  }
  QO_ASSIGN_OR_RETURN(integrations::LoginChoice choice,
                      integrations::LoginChoices(inv, "Azure profile " + p.name,
                                                 "client " + p.client_id, app.duration));
  Duration duration = choice.duration;
  std::string reason = choice.reason;
  cav1::SignInAppInput input;
  input.mutable_oidc();
  if (!app.duration.fixed) {
    QO_TRY(app.CheckDuration(duration));
    cav1::FieldValue* value = input.add_values();
    value->set_name(app.duration.field);
    auto* d = value->mutable_duration_value()->mutable_value();
    int64_t nanos = duration.count();
    d->set_seconds(nanos / 1'000'000'000);
    d->set_nanos(static_cast<int32_t>(nanos % 1'000'000'000));
  }
  std::string encoded;
  if (!input.SerializeToString(&encoded)) {
    return Failf("encoding the sign-in: the input does not encode");
  }
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  v1::AzureLoginRequest request;
  request.set_env(p.env);
  request.set_account(p.account);
  request.set_profile(p.name);
  request.set_vault_id(p.vault_id);
  request.set_app_id(p.app_id);
  request.set_subject(target.Display());
  request.set_sign_in_input(encoded);
  request.set_tenant_id(p.tenant_id);
  request.set_client_id(p.client_id);
  request.set_reason(reason);
  request.set_no_wait(inv.no_wait);
  QO_ASSIGN_OR_RETURN(rpc::Stream<v1::AzureLoginResponse> stream,
                      client->API().CallStream<v1::AzureLoginResponse>(
                          inv.ctx, "AzureLogin", request));
  QO_ASSIGN_OR_RETURN(v1::TicketResult result,
                      frame::AwaitTicket(inv, stream, [](const v1::AzureLoginResponse& m) {
                        return m.event();
                      }));
  if (result.has_ended()) return Fail(frame::Ended(result.ended()));
  if (!result.has_azure_session()) {
    return Failf("the daemon answered the Azure sign-in without a session");
  }
  return result.azure_session();
}

Result<v1::AzureLogoutResponse> DropAzureSessions(Invocation& inv, std::string_view profile) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  v1::AzureLogoutRequest request;
  request.set_profile(std::string(profile));
  QO_ASSIGN_OR_RETURN(v1::AzureLogoutResponse answer,
                      client->API().Call<v1::AzureLogoutResponse>(inv.ctx, "AzureLogout",
                                                                   request));
  SignOutAz(inv, {answer.sessions().begin(), answer.sessions().end()});
  return answer;
}

std::vector<v1::UndeletedTokenFile> Files(
    const google::protobuf::RepeatedPtrField<v1::UndeletedTokenFile>& files) {
  return {files.begin(), files.end()};
}

Json StringsOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  Json j = Json::array();
  for (const std::string& s : items) j.push_back(s);
  return j;
}

}  // namespace

Json AzureSessionOf(const v1::AzureSession& s) {
  Json j = Json::object();
  j["profile"] = s.profile();
  j["account"] = s.account();
  j["tenant_id"] = s.tenant_id();
  j["client_id"] = s.client_id();
  j["token_file"] = s.token_file();
  j["expires"] = FormatRFC3339(TimeOf(s.expires_at()));
  return j;
}

Json UndeletedTokenFilesJSON(
    const Invocation& inv,
    const google::protobuf::RepeatedPtrField<v1::UndeletedTokenFile>& files) {
  bool retrying = !inv.standalone && inv.service_account_qor.empty();
  Json j = Json::array();
  for (const v1::UndeletedTokenFile& f : files) {
    Json one = Json::object();
    one["path"] = f.path();
    one["reason"] = f.reason();
    one["jwt_erased"] = f.erased();
    one["retrying"] = retrying;
    j.push_back(std::move(one));
  }
  return j;
}

Status PrintAzureSession(Invocation& inv, const v1::AzureSession& s, bool signed_in) {
  if (inv.json) {
    Json j = AzureSessionOf(s);
    j["az_signed_in"] = signed_in;
    return inv.PrintJSON(j);
  }
  QO_TRY(termtext::Fprintf(inv.Out(), "Profile {} has a JWT for client {} until {}.\n",
                           s.profile(), s.client_id(),
                           humantime::Local(Now(inv), TimeOf(s.expires_at()))));
  QO_TRY(termtext::Fprintf(inv.Out(), "  token file: {}\n", s.token_file()));
  if (signed_in) QO_TRY(termtext::Fprintf(inv.Out(), "  az: signed in\n"));
  return Ok();
}

Status RunAzureConfigure(Invocation& inv, std::span<const std::string> args) {
  const std::string& name = args[0];
  QO_TRY(integrations::CheckName(name));
  std::string app_ref = inv.FlagValue("app");
  if (app_ref.empty()) return Failf("--app is required: the connected app's reference");
  QO_ASSIGN_OR_RETURN(std::string path, ProfilesPath(inv));
  QO_ASSIGN_OR_RETURN(auto saved, integrations::ReadProfiles(path));
  QO_TRY(integrations::CheckCase(saved, name));
  QO_ASSIGN_OR_RETURN(v1::Account account, integrations::SelectedAccount(inv));
  inv.account = account.name();
  inv.env_flag = account.env();
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, app_ref));
  QO_ASSIGN_OR_RETURN(oidcappclient::App app, ReadAzureApp(inv, browser, target));
  QO_ASSIGN_OR_RETURN(v1::AzureLogoutResponse dropped, DropAzureSessions(inv, name));
  AzureProfile p;
  p.name = name;
  p.env = account.env();
  p.account = account.name();
  p.app = app_ref;
  p.vault_id = target.vault_id;
  p.app_id = target.NodeID();
  p.tenant_id = app.azure->tenant_id;
  p.client_id = app.azure->client_id;
  if (std::optional<Error> left =
          UndeletedError(inv, name, Files(dropped.undeleted_token_files()))) {
    (void)termtext::Fprintf(inv.Err(), "warning: {}\n", *left);
  }
  QO_TRY(integrations::SaveProfile(path, p.name, p.ToJson()));
  if (inv.json) {
    Json j = Json::object();
    j["profile"] = p.name;
    j["env"] = p.env;
    j["account"] = p.account;
    j["tenant_id"] = p.tenant_id;
    j["client_id"] = p.client_id;
    j["undeleted_token_files"] =
        UndeletedTokenFilesJSON(inv, dropped.undeleted_token_files());
    return inv.PrintJSON(j);
  }
  QO_TRY(termtext::Fprintf(inv.Out(), "Profile {} signs in to client {} of tenant {} as {} in {}.\n",
                           p.name, p.client_id, p.tenant_id, p.account, p.env));
  return termtext::Fprintf(inv.Err(), "Run {} to load its JWT.\n",
                           Cmd(inv, fmt::format("azure login {}", p.name)));
}

Status RunAzureLogin(Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(AzureProfile p, ProfileNamed(inv, args[0]));
  QO_TRY(integrations::LoginAccount(inv, kGroup, p.name, p.account, p.env));
  QO_ASSIGN_OR_RETURN(Duration min, integrations::DurationFlag(inv, "min-remaining",
                                                                std::chrono::minutes(1)));
  std::optional<v1::AzureSession> session;
  if (!Switch(inv, "force")) {
    QO_ASSIGN_OR_RETURN(session, CachedSession(inv, p));
  }
  if (!session || TimeOf(session->expires_at()) - Now(inv) < min) {
    QO_ASSIGN_OR_RETURN(v1::AzureSession fresh, RequestSession(inv, p));
    session = std::move(fresh);
  } else {
    QO_TRY(termtext::Fprintf(inv.Err(),
                             "Profile {} has a JWT until {}. Use --force to request a new one.\n",
                             p.name, humantime::Local(Now(inv), TimeOf(session->expires_at()))));
  }
  bool signed_in = false;
  Status az = Ok();
  if (!Switch(inv, "no-az-login")) az = SignInAz(inv, *session, &signed_in);
  QO_TRY(PrintAzureSession(inv, *session, signed_in));
  return az;
}

Status RunAzureEnv(Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(std::string shell,
                      shell::Detect(inv.FlagValue("shell"), inv.sys->goos, inv.sys->getenv,
                                    inv.sys->shell_parent));
  QO_ASSIGN_OR_RETURN(v1::AzureSession s, SessionOfProfile(inv, args[0]));
  const std::string& file = s.token_file();
  if (shell == "cmd" && (file.find('%') != std::string::npos ||
                         file.find('"') != std::string::npos)) {
    return Failf("cmd can't set the token file path {} as it is: pass --shell powershell",
                 file);
  }
  QO_ASSIGN_OR_RETURN(std::string lines,
                      shell::SetLines(shell, {{"AZURE_CLIENT_ID", s.client_id()},
                                              {"AZURE_TENANT_ID", s.tenant_id()},
                                              {"AZURE_FEDERATED_TOKEN_FILE", file},
                                              {"ARM_USE_OIDC", "true"},
                                              {"ARM_CLIENT_ID", s.client_id()},
                                              {"ARM_TENANT_ID", s.tenant_id()},
                                              {"ARM_OIDC_TOKEN_FILE_PATH", file}}));
  Status written = inv.Out().Write(lines);
  if (!written) return Fail(Wrap(std::move(written).error(), "writing the output"));
  if (inv.machine) {
    QO_TRY(termtext::Fprintf(inv.Err(), "Only {} can read the token file.\n",
                             inv.sys->goos == "windows" ? "SYSTEM and elevated administrators"
                                                        : "root"));
  }
  return Ok();
}

Status RunAzureToken(Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(v1::AzureSession s, SessionOfProfile(inv, args[0]));
  Result<std::string> jwt = ReadFile(s.token_file());
  if (!jwt) return Fail(Wrap(std::move(jwt).error(), "reading the token file"));
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{*jwt};
  // The test twin trades at a local endpoint that trusts its CA file.
  std::string entra_url = inv.sys->entra_url;
  std::string ca_file;
  if (entra_url.empty()) {
    Result<config::Config> settings = inv.LoadConfig();
    if (settings) {
      entra_url = settings->String("server.entra_url");
      if (!entra_url.empty()) ca_file = settings->String("server.ca_file");
    }
  }
  QO_ASSIGN_OR_RETURN(auto http, transport::NewHTTPClient(ca_file, std::nullopt));
  auto [ctx, cancel] = WithDeadline(inv.ctx, std::chrono::steady_clock::now() + kTokenTimeout);
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  oidcappclient::Clouds clouds;
  clouds.http = http;
  clouds.entra_url = entra_url;
  clouds.now = [&inv] { return Now(inv); };
  std::string scope = inv.FlagValue("scope");
  if (scope.empty()) scope = std::string(kManagementScope);
  oidcappclient::AzureApp app{s.tenant_id(), s.client_id()};
  QO_ASSIGN_OR_RETURN(oidcappclient::EntraToken token,
                      clouds.ExchangeAzure(ctx, app, {scope}, *jwt));
  Time expiry = Now(inv) + std::chrono::seconds(token.expires_in);
  struct WipeToken {
    std::string& s;
    ~WipeToken() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe_token{token.access_token};
  if (inv.json) {
    Json j = Json::object();
    j["token"] = token.access_token;
    j["expires_at"] = FormatRFC3339(expiry);
    return inv.PrintJSON(j);
  }
  Status written = inv.Out().Write(token.access_token + "\n");
  if (!written) return Fail(Wrap(std::move(written).error(), "writing the token"));
  return termtext::Fprintf(inv.Err(), "The token works until {}.\n",
                           humantime::Local(Now(inv), expiry));
}

Status RunAzureLogout(Invocation& inv, std::span<const std::string> args) {
  std::string name = args.empty() ? std::string() : args[0];
  QO_ASSIGN_OR_RETURN(v1::AzureLogoutResponse answer, DropAzureSessions(inv, name));
  std::vector<std::string> dropped;
  for (const v1::AzureSession& s : answer.sessions()) dropped.push_back(s.profile());
  std::vector<std::string> cancelled(answer.cancelled_ticket_ids().begin(),
                                     answer.cancelled_ticket_ids().end());
  std::optional<Error> left = UndeletedError(inv, name, Files(answer.undeleted_token_files()));
  if (inv.json) {
    Json j = Json::object();
    j["cancelled_ticket_ids"] = StringsOrNull(cancelled);
    j["dropped"] = StringsOrNull(dropped);
    j["undeleted_token_files"] = UndeletedTokenFilesJSON(inv, answer.undeleted_token_files());
    QO_TRY(inv.PrintJSON(j));
  } else {
    if (dropped.empty() && cancelled.empty()) {
      QO_TRY(termtext::Fprintf(inv.Err(), "No Azure session to drop.\n"));
    }
    for (const std::string& id : cancelled) {
      QO_TRY(termtext::Fprintf(inv.Out(), "Cancelled the pending sign-in {}.\n", id));
    }
    for (const std::string& p : dropped) {
      QO_TRY(termtext::Fprintf(inv.Out(), "Dropped the Azure session of profile {}.\n", p));
    }
  }
  if (left) return Fail(*left);
  return Ok();
}

}  // namespace qo::commands
