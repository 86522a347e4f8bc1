// qo auth login, logout, list and switch: the person's side of the linked
// accounts. The sign-in, the records and the clean-up run in the engine
// behind the backend; these commands open the browser, tell the person what
// to do and print the outcome.

#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "commands/az.h"
#include "commands/azure_cmd.h"
#include "commands/runs.h"
#include "commands/status.h"
#include "commands/table.h"
#include "commands/trust.h"
#include "daemon/aside.h"
#include "daemon/backend.h"
#include "frame/browser.h"
#include "frame/cli.h"
#include "frame/invocation.h"
#include "frame/termtext.h"
#include "vault/qorid.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

// The failure to open the browser; it turns the sign-in into a device-code
// one.
struct BrowserError {
  // Kept apart from the error's text so that RunAuthLogin can print the bare reason, without the
  // "opening the browser: " prefix.
  Error cause;
};

// The payload lets RunAuthLogin recognise this failure by type and not by its wording.
Error NewBrowserError(Error cause) {
  return Error::WithCause("opening the browser: " + cause.Text(), cause)
      .WithPayload(BrowserError{cause});
}

// The command to name in the hint; without a command record it falls back to the usual spelling.
std::string CommandPath(const Invocation& inv) {
  return inv.cmd != nullptr ? inv.cmd->CommandPath() : "qo auth login";
}

// A missing opener counts as a failed opening, so it leads to the device-code sign-in in the same
// way.
Status OpenBrowser(const Invocation& inv, const std::string& url) {
  if (!inv.sys->open_browser) return Failf("no browser opener");
  return inv.sys->open_browser(url);
}

// Follows one SignIn stream to its account.
Result<v1::Account> SignInOnce(Invocation& inv, daemon::Client& client,
                               const v1::SignInRequest& request) {
  // A context of its own lets this function end the call on an early return without cancelling the
  // whole invocation.
  auto [ctx, cancel] = WithCancel(inv.ctx);
  // The guards run in reverse order of declaration: the stream is closed first, then its context
  // is cancelled. This holds for every return below, including the one in the middle of the stream
  // when the browser doesn't open.
  struct Ending {
    CancelFunc cancel;
    ~Ending() { cancel(); }
  } ending{cancel};
  QO_ASSIGN_OR_RETURN(
      rpc::Stream<v1::SignInResponse> stream,
      client.API().CallStream<v1::SignInResponse>(ctx, "SignIn", request));
  struct Closing {
    rpc::Stream<v1::SignInResponse>& stream;
    ~Closing() { stream.Close(); }
  } closing{stream};
  // Receive returns false both at a normal end and on an error; stream.Err() after the loop tells
  // the two apart.
  while (stream.Receive()) {
    const v1::SignInResponse& step = stream.Msg();
    switch (step.step_case()) {
      case v1::SignInResponse::kBrowser: {
        Status opened = OpenBrowser(inv, step.browser().url());
        // Leaves the stream at once, and the guards end this attempt. RunAuthLogin then starts a
        // fresh one with a device code.
        if (!opened) return Fail(NewBrowserError(std::move(opened).error()));
        QO_TRY(termtext::Fprintf(
            inv.Err(),
            "Finish the sign-in in your browser. If no browser opened, press "
            "Ctrl-C and run {} --device-code.\n",
            CommandPath(inv)));
        break;
      }
      case v1::SignInResponse::kCode:
        QO_TRY(termtext::Fprintf(inv.Err(),
                                 "To sign in, open {} and enter the code {}.\n",
                                 step.code().verification_uri(),
                                 step.code().user_code()));
        break;
      case v1::SignInResponse::kAccount:
        // The account is copied into the result before the guards close the stream, so it doesn't
        // depend on the message that `step` refers to.
        return step.account();
      // A step of another kind is passed over, and the loop waits for the next one.
      default:
        break;
    }
  }
  if (std::optional<Error> err = stream.Err()) return Fail(*std::move(err));
  // Reached when the stream ended without an error but also without an account, which must not
  // pass for a successful sign-in.
  return Failf("the daemon ended the sign-in with no account");
}

// Spells out "stg" for the sentence in PrintSignedIn; other names are shown as they are.
std::string EnvWords(const std::string& env) {
  return env == "stg" ? "staging" : env;
}

// For "prod" the environment is left out of the sentence. With "stg" it reads "Signed in to
// staging as <name>."
Status PrintSignedIn(Invocation& inv, const v1::Account& account) {
  if (inv.json) return inv.PrintJSON(AccountJSON(AccountOf(inv, account)));
  if (account.env() == "prod") {
    return termtext::Fprintf(inv.Out(), "Signed in as {}.\n", account.name());
  }
  return termtext::Fprintf(inv.Out(), "Signed in to {} as {}.\n",
                           EnvWords(account.env()), account.name());
}

// A missing key, a null and a value that isn't a string all read as empty text, so callers need
// just one test.
std::string TextOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || !it->is_string() ? "" : it->get<std::string>();
}

// Registers the device in the organisations of the new account that have
// org trust, and with one of them waiting, asks it for the verification. It
// never fails the login.
void EnrollTrust(Invocation& inv, daemon::Client& client,
                 const v1::Account& account) {
  // Names the account that has just signed in, so the status doesn't depend on which account is
  // the default.
  v1::TrustOrgSelector selector;
  selector.set_account(account.name());
  selector.set_env(account.env());
  selector.set_org(inv.FlagValue("org"));
  Result<Json> status = TrustStatus(inv, client, selector, true);
  if (!status) {
    (void)termtext::Fprintf(inv.Err(), "qo could not check org trust: {}\n",
                            status.error());
    return;
  }
  // Under --json the status is still requested and a failure still noted, but the advice below is
  // left out and no verification is started.
  if (inv.json) return;
  // An absent "device_key" turns up as null here, which the is_object test below treats like a key
  // without a store.
  const Json& key = (*status)["device_key"];
  // Without a stored device key there is nothing an organisation could verify, so the
  // organisations aren't gone through.
  if (!key.is_object() || TextOf(key, "store").empty()) {
    (void)termtext::Fprintf(
        inv.Err(),
        "This computer can't hold a device key ({}). Run qo auth login "
        "--software-key to use a key in a file.\n",
        key.is_object() ? TextOf(key, "missing") : "");
    return;
  }
  // Points into `status`, which outlives the list. Nothing may change the "orgs" array while these
  // pointers are in use.
  std::vector<const Json*> waiting;
  const Json& orgs = (*status)["orgs"];
  if (orgs.is_array()) {
    // Sorts the organisations: those with a settled or failed standing, or a changed anchor, get
    // their line at once. The rest are collected as waiting, whatever their standing is called.
    for (const Json& org : orgs) {
      const std::string name = TextOf(org, "org_name");
      const std::string standing = TextOf(org, "standing");
      if (standing == "no_org_trust") {
        (void)termtext::Fprintf(inv.Err(), "{} has no org trust yet.\n", name);
      } else if (standing == "verified") {
        (void)termtext::Fprintf(inv.Err(), "This device is verified in {}.\n",
                                name);
      } else if (standing == "error") {
        (void)termtext::Fprintf(inv.Err(),
                                "qo could not check org trust in {}: {}\n", name,
                                TextOf(org, "error"));
      } else if (auto changed = org.find("anchor_changed");
                 changed != org.end() && changed->is_boolean() &&
                 changed->get<bool>()) {
        (void)termtext::Fprintf(inv.Err(), "{}: {}\n", name, StandingWords(org));
      } else {
        waiting.push_back(&org);
      }
    }
  }
  // One waiting organisation at a terminal is followed up straight away. With two waiting, or
  // without a terminal, nothing is started and the person gets one command line for each of them.
  if (waiting.size() == 1 && inv.sys->terminal && inv.sys->terminal()) {
    // The organisation's identifier from the status replaces the --org text, which may be empty.
    selector.set_org(TextOf(*waiting[0], "org"));
    Result<Json> followed = FollowTrustRequest(inv, client, selector, inv.Err());
    if (!followed) {
      (void)termtext::Fprintf(inv.Err(),
                              "qo could not ask for a verification: {}\n",
                              followed.error());
    }
    return;
  }
  // Prints nothing when no organisation is waiting. The command uses the last segment of the
  // identifier, to be short enough to type.
  for (const Json* org : waiting) {
    (void)termtext::Fprintf(
        inv.Err(), "Run qo trust request --org {} to verify this device in {}.\n",
        qorid::LastSegment(TextOf(*org, "org")), TextOf(*org, "org_name"));
  }
}

// An empty list becomes null and not [], so readers of the JSON output must accept both null and
// an array.
Json StringsOrNull(const google::protobuf::RepeatedPtrField<std::string>& list) {
  if (list.empty()) return nullptr;
  Json j = Json::array();
  for (const std::string& s : list) j.push_back(s);
  return j;
}

// Follows the same null rule as StringsOrNull and puts out just the profile names of the sessions.
Json AzureProfilesOrNull(
    const google::protobuf::RepeatedPtrField<v1::AzureSession>& sessions) {
  if (sessions.empty()) return nullptr;
  Json j = Json::array();
  for (const v1::AzureSession& s : sessions) j.push_back(s.profile());
  return j;
}

Json UndeletedJSON(
    const Invocation& inv,
    const google::protobuf::RepeatedPtrField<v1::UndeletedTokenFile>& files) {
  return UndeletedTokenFilesJSON(inv, files);
}

// az signed out of the dropped Azure sessions' clients, and the error that
// names the token files the daemon could not delete (after the output).
template <typename Response>
std::optional<Error> AzureHalf(Invocation& inv, const Response& removed) {
  // A template because the responses to RemoveAccount and Unenroll are separate types with the
  // same two fields. The az sign-out happens right here; the error is handed back so that the
  // caller can print the outcome before it fails.
  SignOutAz(inv, {removed.dropped_azure_sessions().begin(),
                  removed.dropped_azure_sessions().end()});
  return UndeletedError(inv, "", {removed.undeleted_token_files().begin(),
                                  removed.undeleted_token_files().end()});
}

std::string Joined(const google::protobuf::RepeatedPtrField<std::string>& list) {
  return Join(std::vector<std::string>(list.begin(), list.end()), ", ");
}

std::string AzureProfiles(
    const google::protobuf::RepeatedPtrField<v1::AzureSession>& sessions) {
  std::vector<std::string> names;
  for (const v1::AzureSession& s : sessions) names.push_back(s.profile());
  return Join(names, ", ");
}

// Warnings go to standard error, which keeps standard output parseable under --json.
void PrintWarnings(Invocation& inv,
                   const google::protobuf::RepeatedPtrField<std::string>& list) {
  for (const std::string& w : list) {
    (void)termtext::Fprintf(inv.Err(), "warning: {}\n", w);
  }
}

Status PrintAccountLogout(Invocation& inv, const v1::RemoveAccountResponse& removed);
Status PrintUnenroll(Invocation& inv, const v1::UnenrollResponse& removed);

// Removes one account through the daemon. An empty selector is sent as it is, together with the
// environment.
Status LogoutAccount(Invocation& inv, const std::string& selector) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  v1::RemoveAccountRequest request;
  request.set_account(selector);
  request.set_env(env);
  QO_ASSIGN_OR_RETURN(v1::RemoveAccountResponse removed,
                      client->API().Call<v1::RemoveAccountResponse>(
                          inv.ctx, "RemoveAccount", request));
  // The daemon has already removed the account by this point, so what follows reports the outcome
  // and cleans up on the az side; it can't undo the logout.
  PrintWarnings(inv, removed.warnings());
  std::optional<Error> left = AzureHalf(inv, removed);
  QO_TRY(PrintAccountLogout(inv, removed));
  // Returned after the output on purpose: the person sees what was signed out, and the command
  // still ends in failure when token files were left behind.
  if (left) return Fail(*left);
  return Ok();
}

// The JSON form carries every key, with null for the empty string and Azure profile lists, while
// the text form leaves out the lines that would have nothing to name.
Status PrintAccountLogout(Invocation& inv, const v1::RemoveAccountResponse& removed) {
  if (inv.json) {
    Json j = Json::object();
    j["account"] = AccountJSON(AccountOf(inv, removed.account()));
    j["cancelled_ticket_ids"] = StringsOrNull(removed.cancelled_ticket_ids());
    j["dropped_aws_profiles"] = StringsOrNull(removed.dropped_aws_profiles());
    j["dropped_azure_profiles"] =
        AzureProfilesOrNull(removed.dropped_azure_sessions());
    j["undeleted_token_files"] =
        UndeletedJSON(inv, removed.undeleted_token_files());
    return inv.PrintJSON(j);
  }
  QO_TRY(termtext::Fprintf(inv.Out(), "Signed out of {} in {}.\n",
                           removed.account().name(), removed.account().env()));
  if (!removed.cancelled_ticket_ids().empty()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Cancelled requests: {}\n",
                             Joined(removed.cancelled_ticket_ids())));
  }
  if (!removed.dropped_aws_profiles().empty()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Dropped AWS sessions: {}\n",
                             Joined(removed.dropped_aws_profiles())));
  }
  if (!removed.dropped_azure_sessions().empty()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Dropped Azure sessions: {}\n",
                             AzureProfiles(removed.dropped_azure_sessions())));
  }
  return Ok();
}

// Takes neither an account nor an environment, as the request is empty. Otherwise it keeps the
// order of LogoutAccount: warnings, az sign-out, outcome, then the error about token files.
Status LogoutAll(Invocation& inv) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(v1::UnenrollResponse removed,
                      client->API().Call<v1::UnenrollResponse>(
                          inv.ctx, "Unenroll", v1::UnenrollRequest()));
  PrintWarnings(inv, removed.warnings());
  std::optional<Error> left = AzureHalf(inv, removed);
  QO_TRY(PrintUnenroll(inv, removed));
  if (left) return Fail(*left);
  return Ok();
}

Status PrintUnenroll(Invocation& inv, const v1::UnenrollResponse& removed) {
  if (inv.json) {
    Json j = Json::object();
    j["cancelled_ticket_ids"] = StringsOrNull(removed.cancelled_ticket_ids());
    j["dropped_azure_profiles"] =
        AzureProfilesOrNull(removed.dropped_azure_sessions());
    // Built as an array from the start, so with no accounts removed this key is [], unlike the
    // lists beside it that turn into null.
    Json accounts = Json::array();
    for (const v1::Account& a : removed.removed_accounts()) {
      accounts.push_back(AccountJSON(AccountOf(inv, a)));
    }
    j["removed_accounts"] = std::move(accounts);
    j["undeleted_token_files"] =
        UndeletedJSON(inv, removed.undeleted_token_files());
    return inv.PrintJSON(j);
  }
  // One line for each account, since accounts from several environments may go at once.
  for (const v1::Account& a : removed.removed_accounts()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Signed out of {} in {}.\n", a.name(),
                             a.env()));
  }
  if (!removed.cancelled_ticket_ids().empty()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Cancelled requests: {}\n",
                             Joined(removed.cancelled_ticket_ids())));
  }
  if (!removed.dropped_azure_sessions().empty()) {
    QO_TRY(termtext::Fprintf(inv.Out(), "Dropped Azure sessions: {}\n",
                             AzureProfiles(removed.dropped_azure_sessions())));
  }
  // Printed even when no account was removed, because the Unenroll call itself succeeded.
  return termtext::Fprintf(inv.Out(), "Deleted the local state and its key.\n");
}

}  // namespace

// Tries the sign-in once and, when the browser is what failed, a second time with a code. It then
// prints the account and looks at org trust.
Status RunAuthLogin(Invocation& inv, Args) {
  // Refused before the daemon is contacted, so no sign-in is begun that the flag doesn't describe.
  if (inv.cmd != nullptr && inv.cmd->Changed("code")) {
    return Failf("--code is not implemented yet: this version signs in a person");
  }
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  v1::SignInRequest request;
  request.set_env(env);
  request.set_name(inv.FlagValue("name"));
  // The code is used when asked for, and also when the system can't open a browser, which saves an
  // attempt that is bound to fail.
  request.set_device_code(inv.FlagValue("device-code") == "true" ||
                          !frame::CanOpenBrowser(*inv.sys));
  request.set_software_key(inv.FlagValue("software-key") == "true");
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  Result<v1::Account> account = SignInOnce(inv, *client, request);
  if (!account) {
    // A failure of any other kind is final; retrying with a code would hide, for example, a
    // refusal by the daemon.
    const BrowserError* browser = As<BrowserError>(account.error());
    if (browser == nullptr) return Fail(std::move(account).error());
    QO_TRY(termtext::Fprintf(
        inv.Err(), "The browser did not open ({}). Sign in with a code instead.\n",
        browser->cause));
    // The same request goes out again with this one field changed, so the name, environment and
    // key choice carry over. A second failure ends the command.
    request.set_device_code(true);
    account = SignInOnce(inv, *client, request);
    if (!account) return Fail(std::move(account).error());
  }
  // The result is held back so that EnrollTrust runs even when printing failed. Trouble with org
  // trust doesn't change what the command returns.
  Status printed = PrintSignedIn(inv, *account);
  EnrollTrust(inv, *client, *account);
  return printed;
}

Status RunAuthLogout(Invocation& inv, Args args) {
  bool all = inv.FlagValue("all") == "true";
  // An account name beside --all is contradictory, so it is refused instead of being ignored.
  if (all && !args.empty()) {
    return Failf("--all signs out of every account: name no account");
  }
  if (all) return LogoutAll(inv);
  // The argument wins over the account set for the invocation.
  std::string selector = !args.empty() ? args[0] : inv.account;
  return LogoutAccount(inv, selector);
}

// Joins two sources: the service account named by the environment, whose row is built here, and
// the linked accounts, which come from the daemon. Either one may be absent.
Status RunAuthList(Invocation& inv, Args) {
  std::optional<AccountRow> service_row;
  if (!inv.service_account_qor.empty()) {
    QO_TRY(inv.LoadConfig());
    EnvStatus env = ActiveEnv(inv);
    service_row = ServiceAccountRow(inv, env.name, env.server);
  }
  std::vector<AccountRow> rows;
  // Holds a daemon failure until it is known whether there is still a row to show.
  std::optional<Error> failed;
  Result<daemon::Client*> client = daemon::Local(inv);
  if (client) {
    Result<v1::ListAccountsResponse> listed =
        (*client)->API().Call<v1::ListAccountsResponse>(
            inv.ctx, "ListAccounts", v1::ListAccountsRequest());
    if (listed) {
      for (const v1::Account& a : listed->accounts()) {
        rows.push_back(AccountOf(inv, a));
      }
      // The note about accounts set aside goes to standard error, so it doesn't mix with the table
      // or the JSON.
      std::string aside = daemon::AsideLine("accounts", daemon::AsideOf(*listed));
      if (!aside.empty()) QO_TRY(termtext::Fprintf(inv.Err(), "{}\n", aside));
    } else {
      failed = std::move(listed).error();
    }
  } else {
    failed = std::move(client).error();
  }
  // Without a service account there is nothing to print, so the failure ends the command here.
  // With one, its row is printed first and the same failure is returned at the end.
  if (failed && !service_row) return Fail(*std::move(failed));

  if (inv.json) {
    // With no accounts this prints [], and the advice to sign in is kept for the text form.
    Json list = Json::array();
    if (service_row) list.push_back(AccountJSON(*service_row));
    for (const AccountRow& row : rows) list.push_back(AccountJSON(row));
    QO_TRY(inv.PrintJSON(list));
  } else if (!service_row && rows.empty()) {
    QO_TRY(termtext::Fprintf(
        inv.Err(), "No account is signed in. Run qo auth login to sign in.\n"));
  } else {
    // The first column has no heading; it holds the star of a default account.
    std::vector<std::vector<std::string>> table = {
        {"", "ENV", "ACCOUNT", "SERVER", "SESSION"}};
    // The service account comes first and gets no star; "(environment)" tells it from a linked
    // account of the same name.
    if (service_row) {
      table.push_back({"", service_row->env,
                       service_row->name + " (environment)",
                       service_row->server, ServiceAccountSignIn(*service_row)});
    }
    for (const AccountRow& row : rows) {
      table.push_back({row.is_default ? "*" : "", row.env, row.name,
                       row.server, SessionLine(inv, row)});
    }
    QO_TRY(PrintTable(inv.Out(), table));
    QO_TRY(termtext::Fprintf(
        inv.Err(), "* marks the default account of each environment.\n"));
  }
  // Example: with a service account set and the daemon out of reach, the table has one row and the
  // command still fails, so a script doesn't take the list for complete.
  if (failed) return Fail(Wrap(*std::move(failed), "reading the linked accounts"));
  return Ok();
}

// Makes an account the default of one environment. Without an argument the account is sent empty,
// and the choice is left to the daemon.
Status RunAuthSwitch(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(std::string env, inv.EnvName());
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  v1::UseAccountRequest request;
  request.set_account(args.empty() ? "" : args[0]);
  request.set_env(env);
  QO_ASSIGN_OR_RETURN(v1::UseAccountResponse used,
                      client->API().Call<v1::UseAccountResponse>(
                          inv.ctx, "UseAccount", request));
  // Both outputs show the account in the daemon's answer and not the argument, so the person sees
  // what was really chosen.
  if (inv.json) return inv.PrintJSON(AccountJSON(AccountOf(inv, used.account())));
  return termtext::Fprintf(inv.Out(), "The default account in {} is {}.\n",
                           used.account().env(), used.account().name());
}

}  // namespace qo::commands
