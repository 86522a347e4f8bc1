// qo aws: AWS credentials for the AWS CLI and SDKs. configure binds a profile
// to a connected app and points ~/.aws/config at credential-process; login
// requests a sign-in that the engine trades at STS and caches;
// credential-process and env serve the cache; logout drops it.

#include <fmt/format.h>

#include "aws/sts.h"
#include "base/timefmt.h"
#include "commands/daemon_report.h"
#include "commands/results.h"
#include "commands/runs.h"
#include "commands/vault_ref.h"
#include "daemon/backend.h"
#include "frame/cli.h"
#include "frame/humantime.h"
#include "frame/install_paths.h"
#include "frame/shell.h"
#include "frame/termtext.h"
#include "frame/waiting.h"
#include "integrations/accounts.h"
#include "integrations/awsapp.h"
#include "integrations/awsconfig.h"
#include "integrations/profiles.h"
#include "vault/vault.h"

namespace qo::commands {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;
using integrations::AWSApp;
using integrations::Profile;
using integrations::Profiles;

// Prefers the clock that the invocation's system supplies and falls back to the real one, so the
// expiry check and the printed times of a command read the same source.
Time Now(const frame::Invocation& inv) {
  return inv.sys->now ? inv.sys->now() : Clock::Real().Now();
}

// Only locates the file and wraps its path. A missing or unreadable profile shows up later, when
// the caller uses the result.
Result<Profiles> ProfileFile(const frame::Invocation& inv) {
  QO_ASSIGN_OR_RETURN(std::string path, integrations::ProfilesFile(inv, "aws"));
  return Profiles{std::move(path)};
}

// True for a byte below 0x20 or for DEL.
bool HasControl(std::string_view text) {
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20.
    // The cast makes it 195, so non-ASCII paths pass.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The connected app at the target, read as an AWS app.
Result<AWSApp> ReadApp(frame::Invocation& inv, const vault::Browser& browser,
                       const vault::Target& target) {
  // The directory test comes first so that the record is asked for its kind only when the target
  // is no directory.
  if (target.IsDir() || target.node->record().kind() != "connected-app") {
    return Failf("{} is not a connected app", target.Display());
  }
  QO_ASSIGN_OR_RETURN(auto record, browser.Record(inv.ctx, target));
  // A record without an attested part is passed on as a null pointer, which leaves the verdict to
  // ReadAWSApp. Its error then gains the target's display name below.
  Result<AWSApp> app =
      integrations::ReadAWSApp(record.has_attested() ? &record.attested() : nullptr);
  if (!app) return Fail(Wrapf(std::move(app).error(), "{}", target.Display()));
  return app;
}

// Sends the whole binding saved by configure, not the name alone: environment, account, vault and
// app ids and role travel with the profile.
v1::GetAWSCredentialsRequest CredentialsRequest(const Profile& p) {
  v1::GetAWSCredentialsRequest req;
  req.set_profile(p.name);
  req.set_env(p.env);
  req.set_account(p.account);
  req.set_vault_id(p.vault_id);
  req.set_app_id(p.app_id);
  req.set_role_arn(p.role_arn);
  return req;
}

// The message of the first remote-call error in the chain: the engine's own
// sentence, without the client's context or the code's name.
std::optional<std::string> FindRemote(const Error& error) {
  // Depth first: an error with a code of its own answers at once, and its causes are searched in
  // order only when it has none. For a plain wrapper around a remote error, the wrapper's text is
  // therefore dropped.
  if (error.OwnCode()) return error.RpcMessage();
  for (const Error& cause : error.Causes()) {
    if (std::optional<std::string> found = FindRemote(cause)) return found;
  }
  return std::nullopt;
}
// Falls back to the full text when the chain holds no remote error, so there is a message either
// way.
std::string RemoteMessage(const Error& error) {
  return FindRemote(error).value_or(error.Text());
}

// Both the login check and the commands that hand out keys go through here, so they ask the daemon
// with the same request.
Result<v1::GetAWSCredentialsResponse> FetchCredentials(frame::Invocation& inv,
                                                       const Profile& p) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  return client->API().Call<v1::GetAWSCredentialsResponse>(inv.ctx, "GetAWSCredentials",
                                                           CredentialsRequest(p));
}

// The profile's live session with at least `minimum` left; none on a miss.
Result<std::optional<v1::AWSSession>> CachedSession(frame::Invocation& inv,
                                                    const Profile& p, Duration minimum) {
  Result<v1::GetAWSCredentialsResponse> got = FetchCredentials(inv, p);
  if (!got) {
    // Only kNotFound counts as a miss. Another failure is returned, so login stops there and does
    // not request a new sign-in because the cache could not be read.
    if (CodeOf(got.error()) == Code::kNotFound) return std::nullopt;
    return Fail(std::move(got).error());
  }
  Time expires = TimeOf(got->expires_at());
  // A session with exactly the minimum left still counts. With a minimum of 10 minutes, one with
  // 9m59s left is a miss and one with 10m is returned.
  if (expires - Now(inv) < minimum) return std::nullopt;
  // Built from the profile and the expiry alone. The keys in the reply are not copied, so a caller
  // can print this value without showing them.
  v1::AWSSession s;
  s.set_profile(p.name);
  s.set_account(p.account);
  s.set_role_arn(p.role_arn);
  *s.mutable_expires_at() = got->expires_at();
  return s;
}

// Serves credential-process and env. It reads what the daemon holds and does not start a sign-in;
// on a miss the caller gets the engine's sentence as the error.
Result<aws::Credentials> CachedCredentials(frame::Invocation& inv, std::string_view name) {
  QO_ASSIGN_OR_RETURN(Profiles profiles, ProfileFile(inv));
  QO_ASSIGN_OR_RETURN(Profile p, profiles.Get(name));
  // Has to succeed before the daemon is asked, so a refusal here ends the command with no keys
  // fetched.
  QO_TRY(integrations::ProfileAccount(inv, "aws", p.name, p.account, p.env));
  Result<v1::GetAWSCredentialsResponse> got = FetchCredentials(inv, p);
  if (!got) {
    // The engine's sentence alone, without the code's name.
    if (CodeOf(got.error()) == Code::kNotFound) {
      // The message goes through "{}" because it is data: a brace in it would otherwise be taken
      // as format syntax.
      return Failf("{}", RemoteMessage(got.error()));
    }
    return Fail(std::move(got).error());
  }
  aws::Credentials c;
  c.access_key_id = got->access_key_id();
  c.secret_access_key = got->secret_access_key();
  c.session_token = got->session_token();
  c.expiration = TimeOf(got->expires_at());
  return c;
}

// Writes the text as it is, without termtext, since a program or a shell reads it.
Status Write(frame::Invocation& inv, const std::string& text) {
  return inv.Out().Write(text);
}

}  // namespace

// Prints one session, as JSON with an RFC 3339 time for programs or as a sentence with a local
// time for people. Login also uses it for a session found in the cache.
Status PrintAWSSession(frame::Invocation& inv, const v1::AWSSession& s) {
  Time expires = TimeOf(s.expires_at());
  if (inv.json) {
    Json doc = Json::object();
    doc["account"] = s.account();
    doc["expires"] = FormatRFC3339(expires);
    doc["profile"] = s.profile();
    doc["role_arn"] = s.role_arn();
    return inv.PrintJSON(doc);
  }
  return termtext::Fprintf(inv.Out(), "Profile {} has AWS credentials for {} until {}.\n",
                           s.profile(), s.role_arn(), humantime::Local(Now(inv), expires));
}

// Checks and lookups come first, and changes start only with the logout call: drop the old
// session, save the profile, then write the AWS config. A failure before the logout leaves the
// profile and the config as they were.
Status RunAWSConfigure(frame::Invocation& inv, std::span<const std::string> args) {
  const std::string& name = args[0];
  QO_TRY(integrations::CheckName(name));
  std::string app_ref = inv.FlagValue("app");
  if (app_ref.empty()) return Failf("--app is required: the connected app's reference");
  QO_ASSIGN_OR_RETURN(Profiles profiles, ProfileFile(inv));
  QO_ASSIGN_OR_RETURN(auto saved, integrations::ReadProfiles(profiles.path));
  QO_TRY(integrations::CheckCase(saved, name));
  std::string region = inv.FlagValue("region");
  // The region goes into ~/.aws/config as it is: a line break in it would
  // write further settings there.
  if (!region.empty() && !aws::IsRegionName(region)) {
    return Failf("--region {:?} is not an AWS region name", region);
  }
  QO_ASSIGN_OR_RETURN(v1::Account account, integrations::SelectedAccount(inv));
  // Stored in inv before the vault browser and the reference lookup receive it, so that they see
  // the account and environment the profile is saved with.
  inv.account = account.name();
  inv.env_flag = account.env();
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  QO_ASSIGN_OR_RETURN(vault::Target target, ResolveRef(inv, browser, app_ref));
  QO_ASSIGN_OR_RETURN(AWSApp app, ReadApp(inv, browser, target));
  std::string role = inv.FlagValue("role");
  // The flag is a check, not a choice: the role saved below is the app's own, and a different
  // --role ends the command.
  if (!role.empty() && role != app.role_arn) {
    return Failf("the app signs in to {}, not {}", app.role_arn, role);
  }
  Profile p;
  p.name = name;
  p.env = account.env();
  p.account = account.name();
  // The reference as typed is kept beside the ids. Login finds the record by the ids, so this text
  // does not decide which app is used.
  p.app = app_ref;
  p.vault_id = target.vault_id;
  p.app_id = target.NodeID();
  // The default applies to the profile only. Without --region the profile stores us-east-2, while
  // WriteConfig below gets the flag's empty value.
  p.region = region.empty() ? "us-east-2" : region;
  p.role_arn = app.role_arn;

  // The path ends up in the AWS config, which calls it long after this run. It is settled here,
  // with the home directory, so that a failure comes before anything is changed.
  Result<std::string> exe = frame::LastingExecutable(*inv.sys);
  if (!exe) return Fail(Wrap(std::move(exe).error(), "finding the qo binary"));
  // The path becomes part of a setting in a line-based file, where a line break would end the
  // setting early.
  if (HasControl(*exe)) {
    return Failf("finding the qo binary: the path {:?} holds a control character", *exe);
  }
  Result<std::string> home = inv.sys->home();
  if (!home) return Fail(Wrap(std::move(home).error(), "finding the home directory"));

  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  // A session cached under this name may belong to the profile's previous app or role, so it goes
  // before the new binding is saved. If the call fails, the old profile stays; if Put fails after
  // it, the old profile stays but needs a new login.
  v1::AWSLogoutRequest logout;
  logout.set_profile(name);
  QO_TRY(client->API().Call<v1::AWSLogoutResponse>(inv.ctx, "AWSLogout", logout));
  QO_TRY(profiles.Put(p));

  // Runs after Put because the command written here looks the profile up by name. If it fails, the
  // profile is already saved.
  QO_ASSIGN_OR_RETURN(
      integrations::ConfigChanges changes,
      integrations::WriteConfig({integrations::ConfigPath(*home, inv.sys->getenv), name,
                                 integrations::CredentialProcess(*exe, name, inv.machine),
                                 region, Now(inv)}));
  // Warnings go to the error stream so that JSON on the output stream stays parseable.
  for (const std::string& w : changes.warnings) {
    QO_TRY(termtext::Fprintf(inv.Err(), "warning: {}\n", w));
  }
  if (inv.json) {
    Json doc = Json::object();
    doc["account"] = p.account;
    // No changes are reported as null, not as an empty array; readers of the JSON have to expect
    // both null and a list.
    doc["changes"] = changes.changes.empty() ? Json(nullptr) : Json(changes.changes);
    doc["env"] = p.env;
    doc["profile"] = p.name;
    doc["region"] = p.region;
    doc["role_arn"] = p.role_arn;
    return inv.PrintJSON(doc);
  }
  QO_TRY(termtext::Fprintf(inv.Out(), "Profile {} signs in to {} as {} in {}.\n", p.name,
                           p.role_arn, p.account, p.env));
  for (const std::string& c : changes.changes) {
    QO_TRY(termtext::Fprintf(inv.Out(), "  {}\n", c));
  }
  return termtext::Fprintf(inv.Err(), "Run qo aws login {} to load credentials.\n", p.name);
}

// Answers from the cache when it can. Otherwise it reads the app again, compares its role with the
// profile's, settles duration and reason, and waits on the daemon's stream for the ticket's
// result.
Status RunAWSLogin(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(Profiles profiles, ProfileFile(inv));
  QO_ASSIGN_OR_RETURN(Profile p, profiles.Get(args[0]));
  QO_TRY(integrations::LoginAccount(inv, "aws", p.name, p.account, p.env));
  bool force = inv.FlagValue("force") == "true";
  // Parsed even under --force, so a malformed value fails in both cases.
  QO_ASSIGN_OR_RETURN(Duration minimum,
                      integrations::DurationFlag(inv, "min-remaining", std::chrono::minutes(10)));
  if (!force) {
    QO_ASSIGN_OR_RETURN(std::optional<v1::AWSSession> cached, CachedSession(inv, p, minimum));
    if (cached) {
      QO_TRY(termtext::Fprintf(
          inv.Err(), "Profile {} has a session until {}. Use --force to request a new one.\n",
          p.name, humantime::Local(Now(inv), TimeOf(cached->expires_at()))));
      return PrintAWSSession(inv, *cached);
    }
  }
  // The record the profile was configured with, by its ids: a record moved
  // or renamed since stays the profile's, and another record that took its
  // path does not.
  QO_ASSIGN_OR_RETURN(vault::Browser browser, vault::BrowserOf(inv));
  ref::Ref stored = ref::ByNode(p.vault_id, p.app_id);
  stored.raw = p.app;
  QO_ASSIGN_OR_RETURN(vault::Target target, browser.Resolve(inv.ctx, stored));
  QO_ASSIGN_OR_RETURN(AWSApp app, ReadApp(inv, browser, target));
  // The profile and its saved role were fixed at configure. If the app has changed roles since,
  // the user has to accept the new one by configuring again.
  if (app.role_arn != p.role_arn) {
    return Failf("the app now signs in to {}, not {}: run qo aws configure {} again",
                 app.role_arn, p.role_arn, p.name);
  }
  QO_ASSIGN_OR_RETURN(integrations::LoginChoice choice,
                      integrations::LoginChoices(inv, "AWS profile " + p.name, app.role_arn,
                                                 app.duration));
  // Without a command object there are no flags to read, so the tag list is empty.
  std::vector<std::string> tags =
      inv.cmd != nullptr ? inv.cmd->GetStringArray("tag") : std::vector<std::string>{};
  QO_ASSIGN_OR_RETURN(auto input, app.SignInInput(choice.duration, tags));
  // The request carries the input as encoded bytes, so it is serialized here and a failure stops
  // the login before the daemon is called.
  std::string encoded;
  if (!input.SerializeToString(&encoded)) {
    return Failf("encoding the sign-in: the input does not serialize");
  }
  v1::AWSLoginRequest req;
  req.set_env(p.env);
  req.set_account(p.account);
  req.set_profile(p.name);
  req.set_vault_id(p.vault_id);
  req.set_app_id(p.app_id);
  req.set_subject(target.Display());
  req.set_sign_in_input(encoded);
  req.set_region(p.region);
  req.set_role_arn(app.role_arn);
  req.set_saml_provider_arn(app.saml_provider_arn);
  // Splits the duration into whole seconds and a rest: one hour gives 3600 and 0. The rest is
  // passed as a bare tick count, so it fits the nanos field only while Duration counts in
  // nanoseconds.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(choice.duration);
  req.mutable_duration()->set_seconds(secs.count());
  req.mutable_duration()->set_nanos(static_cast<int32_t>((choice.duration - secs).count()));
  req.set_reason(choice.reason);
  req.set_no_wait(inv.no_wait);
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  // The call is a stream because the ticket's events arrive over time. The lambda below gives
  // AwaitTicket the event inside each message.
  QO_ASSIGN_OR_RETURN(rpc::Stream<v1::AWSLoginResponse> stream,
                      client->API().CallStream<v1::AWSLoginResponse>(inv.ctx, "AWSLogin", req));
  QO_ASSIGN_OR_RETURN(
      v1::TicketResult result,
      frame::AwaitTicket(inv, stream, [](const v1::AWSLoginResponse& m) { return m.event(); }));
  return PrintSecret(inv, &result);
}

// The AWS CLI and SDKs run this and parse its standard output, so nothing but the credentials
// document may be written there. Errors are returned instead.
Status RunAWSCredentialProcess(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(aws::Credentials c, CachedCredentials(inv, args[0]));
  QO_ASSIGN_OR_RETURN(std::string out, integrations::CredentialProcessOutput(c));
  return Write(inv, out);
}

Status RunAWSEnv(frame::Invocation& inv, std::span<const std::string> args) {
  // The shell is settled first, so an unusable --shell value fails before keys are fetched.
  QO_ASSIGN_OR_RETURN(std::string shell,
                      shell::Detect(inv.FlagValue("shell"), inv.sys->goos, inv.sys->getenv,
                                    inv.sys->shell_parent));
  QO_ASSIGN_OR_RETURN(aws::Credentials c, CachedCredentials(inv, args[0]));
  QO_ASSIGN_OR_RETURN(std::string out, integrations::EnvLines(shell, c));
  return Write(inv, out);
}

// Does not consult the profile file, so a name that is no longer saved can still be sent.
Status RunAWSLogout(frame::Invocation& inv, std::span<const std::string> args) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  v1::AWSLogoutRequest req;
  // With no argument the profile field stays unset, and the reply can name several profiles.
  if (!args.empty()) req.set_profile(args[0]);
  QO_ASSIGN_OR_RETURN(v1::AWSLogoutResponse dropped,
                      client->API().Call<v1::AWSLogoutResponse>(inv.ctx, "AWSLogout", req));
  if (inv.json) {
    Json doc = Json::object();
    // As in configure, an empty result is null in the JSON and not an empty array.
    if (dropped.profiles().empty()) {
      doc["dropped"] = nullptr;
    } else {
      doc["dropped"] = Json::array();
      for (const std::string& p : dropped.profiles()) doc["dropped"].push_back(p);
    }
    return inv.PrintJSON(doc);
  }
  if (dropped.profiles().empty()) {
    // Nothing to drop is not a failure: the note goes to the error stream and the command
    // succeeds.
    return termtext::Fprintf(inv.Err(), "No AWS session to drop.\n");
  }
  for (const std::string& p : dropped.profiles()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Dropped the AWS session of profile {}.\n", p));
  }
  return Ok();
}

}  // namespace qo::commands
