// qo azure against the local fake of the service, signed in by device code:
// a Microsoft Entra ID app made by the fake's entra/app control, the JWT in
// the profile's token file, az driven through a stand-in script that records
// its arguments and standard input (and the real az CLI against the fake),
// the variables for the SDKs (and Debian's Azure SDK for Python reading
// them), the exchange at the fake's Entra ID endpoint, and the logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/pty_run.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kTenant = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr const char* kClient = "a5b4c3d2-e1f0-0f1e-2d3c-4b5a69788796";
// The path under which the fake logs sign-in requests. Tests count these calls to tell a fresh
// sign-in from a login that reused the cached JWT.
constexpr const char* kSignIn = "/quellora.vaultuse.v1.VaultUseService/SignInConnectedApp";

// Gives the permission bits with setuid, setgid and sticky, without the file type: a regular file
// with st_mode 0100600 gives 0600. If stat fails the test is marked failed but goes on, and the
// zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Splits a recorded command line, in which a NUL byte ends each argument. An empty argument stays
// as an empty string, and text after the last NUL is left out, so "logout\0--username\0" gives two
// entries.
std::vector<std::string> ArgvOf(const std::string& path) {
  std::string raw = ReadFile(path);
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Keeps one person's environment for a whole test. Env, Run and TokenFile all take the state
// folder from StateDir, so the path a test expects is the one qo was given.
class AzureTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    // This sets the zone of the test process itself, and tzset makes the C library read it. The qo
    // processes get the same zone through Env.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_EQ(Dev({"config", "set", "server.entra_url", fake_.url()}).code, 0);
    // The stand-in az, alone in a folder first on PATH.
    fs::copy_file(std::string(QO_SOURCE_DIR) + "/tests/integrations/support/az_stub.sh",
                  bin_.Join("az"));
    fs::permissions(bin_.Join("az"), fs::perms(0755));
  }

  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }

  // The environment qo runs in: this person's folders (the state folder
  // `state_dir_`), the stand-in az first on PATH, or, when `with_az` is
  // false, a PATH of one empty folder (the real az lies in /usr/bin).
  std::map<std::string, std::string> Env(bool with_az = true) {
    std::string path = with_az ? bin_.path() + ":/usr/local/bin:/usr/bin:/bin" : no_az_.path();
    return {{"HOME", home_.path()},   {"USER", "dev"},
            {"QO_STATE_DIR", StateDir()}, {"TZ", "UTC"},
            {"PATH", path},           {"AZ_STUB_DIR", stub_.path()}};
  }

  QoResult Run(std::vector<std::string> args, bool with_az = true) {
    return Dev(std::move(args), Env(with_az));
  }

  // Worked out at each call, so a test can set state_dir_ halfway and the next Run and TokenFile
  // both follow it.
  std::string StateDir() { return state_dir_.empty() ? state_.path() : state_dir_; }

  // Makes an app at the fake. Keys in `extra` are added or replace the default of the same name,
  // and a nested object such as lifetime is replaced whole, not merged. The default lifetime of 60
  // to 3600 seconds is what the duration checks and the form's choices below rest on.
  nlohmann::json App(const std::string& path, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json body = {{"path", Ref(path)},
                           {"tenant_id", kTenant},
                           {"client_id", kClient},
                           {"lifetime", {{"min", 60}, {"max", 3600}, {"default", 3600}}}};
    body.update(extra);
    return fake_.Control("POST", "/entra/app", body);
  }

  // The common start: app apps/ent and profile ent. A failed ASSERT returns from this helper only,
  // and the calling test then carries on.
  void Configured() {
    App("apps/ent");
    QoResult configured = Run({"azure", "configure", "ent", "--app", Ref("apps/ent")});
    ASSERT_EQ(configured.code, 0) << configured.err;
  }

  // The JWT the fake issued last, or an empty string when it has issued none. A test that signs in
  // again has to save the earlier JWT first if it still needs it.
  std::string Jwt() {
    nlohmann::json tokens = fake_.Control("GET", "/entra/tokens");
    return tokens.empty() ? "" : tokens.back()["token"].get<std::string>();
  }

  std::string TokenFile(const std::string& profile = "ent") {
    return StateDir() + "/azure/" + profile + ".jwt";
  }

  void StubSays(const std::string& output, int status) {
    std::ofstream(stub_.Join("output")) << output;
    std::ofstream(stub_.Join("status")) << status;
  }

  TempDir bin_;
  TempDir no_az_;
  TempDir stub_;
  std::string state_dir_;  // empty: state_
};

// Walks one profile through its whole life. The order matters: the second login needs the first
// one's JWT, env and token need a live session, and the checks after the logout need it gone.
TEST_F(AzureTest, ConfigureLoginEnvTokenLogout) {
  App("apps/ent");
  QoResult configured = Run({"azure", "configure", "ent", "--app", Ref("apps/ent")});
  ASSERT_EQ(configured.code, 0) << configured.err;
  EXPECT_EQ(configured.out, fmt::format("Profile ent signs in to client {} of tenant {} as "
                                        "dev@example.test in local.\n",
                                        kClient, kTenant));
  EXPECT_EQ(configured.err, "Run qo azure login ent to load its JWT.\n");
  EXPECT_EQ(ModeOf(home_.Join(".config/qo/azure-profiles.json")) & 0777, 0600u);

  QoResult login = Run({"azure", "login", "ent", "--no-input", "--reason", "r"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr(fmt::format("Profile ent has a JWT for client {} until ",
                                               kClient)));
  EXPECT_THAT(login.out, HasSubstr("  token file: " + TokenFile() + "\n  az: signed in\n"));
  std::string jwt = Jwt();
  // An empty JWT would equal an empty token file, and every string contains the empty string, so
  // the checks below mean something only when there is a JWT.
  ASSERT_FALSE(jwt.empty());
  EXPECT_EQ(ReadFile(TokenFile()), jwt);
  EXPECT_EQ(ModeOf(TokenFile()), 0600u);
  EXPECT_EQ(ModeOf(state_.Join("azure")), 0700u);
  // The value @- makes az read the token from standard input. That keeps the JWT off the command
  // line, where other processes could see it, and the checks that follow look for it in the
  // recorded input and not in the arguments.
  EXPECT_EQ(ArgvOf(stub_.Join("1.argv")),
            (std::vector<std::string>{"login", "--service-principal", "--username", kClient,
                                      "--tenant", kTenant, "--federated-token", "@-",
                                      "--allow-no-subscriptions", "--output", "none"}));
  EXPECT_EQ(ReadFile(stub_.Join("1.stdin")), jwt);
  EXPECT_THAT(ReadFile(stub_.Join("1.argv")), Not(HasSubstr(jwt)));
  EXPECT_THAT(login.err, Not(HasSubstr(jwt)));
  nlohmann::json signins = fake_.Calls(kSignIn);
  ASSERT_EQ(signins.size(), 1u);
  const nlohmann::json& base = signins[0]["request"]["base"];
  // No --duration was given, so the request carries the app's default of 3600 seconds, written as
  // 3600s.
  EXPECT_EQ(base["input"]["values"][0]["name"], "lifetime");
  EXPECT_EQ(base["input"]["values"][0]["durationValue"]["value"], "3600s");
  EXPECT_EQ(base["options"]["justification"], "r");

  // A second login reuses the cached JWT and only signs az in.
  QoResult again = Run({"azure", "login", "ent", "--no-input", "--output", "json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("Profile ent has a JWT until "));
  EXPECT_EQ(fake_.Calls(kSignIn).size(), 1u);
  nlohmann::json doc = nlohmann::json::parse(again.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  // The JSON library keeps object keys sorted, so the expected list is in alphabetical order.
  // Comparing the full list also catches a key that was added or lost.
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "az_signed_in", "client_id",
                                            "expires", "profile", "tenant_id",
                                            "token_file"}));
  EXPECT_TRUE(doc["az_signed_in"]);

  QoResult env = Run({"azure", "env", "ent", "--shell", "sh"});
  ASSERT_EQ(env.code, 0) << env.err;
  // The AZURE_ names are for the Azure SDKs and the ARM_ names for Terraform's Azure provider.
  // Both sets carry the same client, tenant and token file.
  EXPECT_EQ(env.out, fmt::format("export AZURE_CLIENT_ID='{0}'\n"
                                 "export AZURE_TENANT_ID='{1}'\n"
                                 "export AZURE_FEDERATED_TOKEN_FILE='{2}'\n"
                                 "export ARM_USE_OIDC='true'\n"
                                 "export ARM_CLIENT_ID='{0}'\n"
                                 "export ARM_TENANT_ID='{1}'\n"
                                 "export ARM_OIDC_TOKEN_FILE_PATH='{2}'\n",
                                 kClient, kTenant, TokenFile()));

  // An empty scope is taken as no scope: the exchange recorded below asks for the resource
  // manager's default one.
  QoResult token = Run({"azure", "token", "ent", "--scope", ""});
  ASSERT_EQ(token.code, 0) << token.err;
  EXPECT_THAT(token.out, ::testing::StartsWith("entra-"));
  EXPECT_THAT(token.err, HasSubstr("The token works until "));
  nlohmann::json trades = fake_.Calls(fmt::format("/{}/oauth2/v2.0/token", kTenant));
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["client_request_id"], "ok");
  EXPECT_EQ(trades[0]["form"]["scope"], "https://management.azure.com/.default");

  QoResult logout = Run({"azure", "logout", "ent"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Dropped the Azure session of profile ent.\n");
  EXPECT_FALSE(fs::exists(TokenFile()));
  int last = 1;
  while (fs::exists(stub_.Join(std::to_string(last + 1) + ".argv"))) ++last;
  EXPECT_EQ(ArgvOf(stub_.Join(std::to_string(last) + ".argv")),
            (std::vector<std::string>{"logout", "--username", kClient}));
  EXPECT_EQ(ReadFile(stub_.Join(std::to_string(last) + ".stdin")), "");

  // A logout with nothing left still succeeds. With --output json it reports null for the dropped
  // sessions and the cancelled tickets, but an empty list for files.
  QoResult nothing = Run({"azure", "logout", "--output", "json"});
  ASSERT_EQ(nothing.code, 0) << nothing.err;
  EXPECT_EQ(nlohmann::json::parse(nothing.out),
            nlohmann::json::parse(R"({"cancelled_ticket_ids": null, "dropped": null,
                                      "undeleted_token_files": []})"));
  QoResult env_gone = Run({"azure", "env", "ent", "--shell", "sh"});
  EXPECT_EQ(env_gone.code, 1);
  EXPECT_EQ(env_gone.err, "qo: no Azure session for profile ent: run qo azure login ent\n");
}

// Each refusal has to come before a sign-in request is sent. The profile ent is configured only
// after the table has run, because one case there needs configure without --app to fail.
TEST_F(AzureTest, Refusals) {
  App("apps/ent");
  App("apps/gen", {{"template", "oidc/generic"}});
  // Both IDs are left out, but the message expected for this app names only the tenant ID.
  App("apps/bare", {{"omit", {"tenant_id", "client_id"}}});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"azure", "login", "x"}, "qo: no Azure profile \"x\": run qo azure configure x --app <ref>\n"},
      {{"azure", "configure", "ent"}, "qo: --app is required: the connected app's reference\n"},
      {{"azure", "configure", "gen", "--app", Ref("apps/gen")},
       "qo: " + Ref("apps/gen") + " is not a Microsoft Entra ID app: its template is Generic OIDC\n"},
      {{"azure", "configure", "bare", "--app", Ref("apps/bare")},
       "qo: " + Ref("apps/bare") + ": this connected app has no tenant ID; create it again in "
       "the web app\n"},
  };
  for (const Case& c : cases) {
    QoResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  ASSERT_EQ(Run({"azure", "configure", "ent", "--app", Ref("apps/ent")}).code, 0);
  // A login wants the profile's name in its exact case. It still finds the saved name that differs
  // only in case and puts it in the message.
  QoResult upper = Run({"azure", "login", "ENT"});
  EXPECT_EQ(upper.err, "qo: no Azure profile \"ENT\": the saved profile is ent\n");
  // 90 seconds lies between the app's limits of 60 and 3600, but it is not a whole number of
  // minutes, so qo refuses it and shows it as 1m30s.
  QoResult odd = Run({"azure", "login", "ent", "--no-input", "--duration", "90s"});
  EXPECT_EQ(odd.code, 1);
  EXPECT_EQ(odd.err, "qo: 1m30s is outside this connected app's limits: whole minutes from 1 "
                     "minute to 1 hour\n");
  // The fake saw no sign-in for any of the commands above, so the refused duration never reached
  // the service.
  EXPECT_TRUE(fake_.Calls(kSignIn).empty());
  QoResult no_session = Run({"azure", "token", "ent"});
  EXPECT_EQ(no_session.err, "qo: no Azure session for profile ent: run qo azure login ent\n");
}

// Checks what qo does with az's exit status and output: which part of the output reaches the
// person, what is masked, and that the token file outlives az's failure.
TEST_F(AzureTest, AzDriver) {
  Configured();
  // No az on PATH: a note, the session printed, success.
  QoResult absent = Run({"azure", "login", "ent", "--no-input"}, /*with_az=*/false);
  ASSERT_EQ(absent.code, 0) << absent.err;
  EXPECT_EQ(absent.err, "az is not on PATH, so qo did not sign it in.\n");
  EXPECT_THAT(absent.out, Not(HasSubstr("az: signed in")));

  struct Case {
    std::string output;
    std::string want;
  };
  // For this error code the hint takes the place of the general advice in `stays`: the first case
  // ends with the hint alone.
  std::string hint70021 =
      "(Microsoft Entra found no federated credential for this token. Check the federated "
      "credential on the app's page; a new one takes a few minutes to apply)";
  std::string stays =
      "\nThe JWT stays in the token file for the Azure SDKs and Terraform. --no-az-login "
      "skips az";
  // Lines with an AADSTS code win: they lose the ERROR: prefix, a repeated line is shown once and
  // different ones are all kept. Without such a code the first ERROR: line is shown with its
  // prefix, so noise and more are dropped. Without either, the whole text is shown with its outer
  // spaces trimmed. In the last two cases az repeats the JWT it read, and qo must print <JWT> in
  // its place.
  std::vector<Case> cases = {
      {"ERROR: AADSTS70021: none found.\nERROR: AADSTS70021: none found.",
       "qo: az did not sign in: exit status 1: AADSTS70021: none found. " + hint70021 + "\n"},
      {"AADSTS50000: one\nAADSTS50001: two",
       "qo: az did not sign in: exit status 1: AADSTS50000: one\nAADSTS50001: two" + stays + "\n"},
      {"noise\nERROR: x\nmore", "qo: az did not sign in: exit status 1: ERROR: x" + stays + "\n"},
      {"  plain words  ", "qo: az did not sign in: exit status 1: plain words" + stays + "\n"},
      {"ERROR: saw @STDIN@", "qo: az did not sign in: exit status 1: ERROR: saw <JWT>" + stays + "\n"},
      {"ERROR: saw @STDIN2@",
       "qo: az did not sign in: exit status 1: ERROR: saw <JWT>.<JWT>" + stays + "\n"},
  };
  for (const Case& c : cases) {
    StubSays(c.output, 1);
    QoResult failed = Run({"azure", "login", "ent", "--no-input"});
    EXPECT_EQ(failed.code, 1) << c.output;
    // Only the end is compared, because a login that reuses a cached JWT also writes a line about
    // that JWT to standard error.
    EXPECT_THAT(failed.err, ::testing::EndsWith(c.want)) << c.output;
    EXPECT_THAT(failed.out, HasSubstr("  token file: "));
    EXPECT_TRUE(fs::exists(TokenFile()));
  }
  // A failing sign-out is a warning.
  StubSays("ERROR: busy", 1);
  QoResult logout = Run({"azure", "logout"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.err, fmt::format("warning: az can stay signed in to client {}: exit status 1: "
                                    "ERROR: busy\n",
                                    kClient));
}

// Checks how qo words the answers of the token endpoint. The login skips az, so the one JWT in the
// token file is all the exchanges need.
TEST_F(AzureTest, ExchangeAnswers) {
  Configured();
  ASSERT_EQ(Run({"azure", "login", "ent", "--no-input", "--no-az-login"}).code, 0);
  struct Case {
    nlohmann::json answer;
    std::string want;
  };
  std::string tenant_path = fmt::format("/{}/oauth2/v2.0/token", kTenant);
  // A known code adds a hint, here with 700213 second in error_codes, after 50000. An answer that
  // is not JSON is shown as its HTTP status and body. A 200 answer with an empty object is still
  // an error, since it holds no token.
  std::vector<Case> cases = {
      {{{"status", 400},
        {"body",
         {{"error", "invalid_client"}, {"error_description", "AADSTS700213: no match"},
          {"error_codes", {50000, 700213}}}}},
       "qo: microsoft entra: invalid_client: AADSTS700213: no match (the federated "
       "credential's issuer, subject and audience must match the app's page exactly, "
       "including case)\n"},
      {{{"status", 502}, {"body", "bad gateway"}, {"content_type", "text/plain"}},
       "qo: microsoft entra: HTTP 502: bad gateway\n"},
      {{{"status", 200}, {"body", "{}"}}, "qo: microsoft entra: the answer carried no token\n"},
  };
  // Each round sets its own answer just before it asks, so no case depends on the one before it.
  for (const Case& c : cases) {
    fake_.Control("POST", "/entra/answer", c.answer);
    QoResult r = Run({"azure", "token", "ent"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.want);
  }
  // A body echoing the assertion shows it masked.
  fake_.Control("POST", "/entra/answer",
                {{"status", 400}, {"body", "saw " + Jwt()}, {"content_type", "text/plain"}});
  QoResult echoed = Run({"azure", "token", "ent"});
  EXPECT_EQ(echoed.err, "qo: microsoft entra: HTTP 400: saw <JWT>\n");
}

TEST_F(AzureTest, ExpiredTokensAndUndeletableFiles) {
  Configured();
  // exp_in_s is the JWT's remaining life in seconds. At -5 it has already ended when qo receives
  // it, and qo must stop before it writes a file. The setting holds for one token: the next login
  // below succeeds without a reset.
  fake_.Control("POST", "/entra/next-token", {{"exp_in_s", -5}});
  QoResult expired = Run({"azure", "login", "ent", "--no-input", "--no-az-login"});
  EXPECT_EQ(expired.code, 1);
  EXPECT_THAT(expired.err,
              HasSubstr("the JWT expired before qo wrote it: run qo azure login ent again"));
  EXPECT_FALSE(fs::exists(TokenFile()));

  ASSERT_EQ(Run({"azure", "login", "ent", "--no-input", "--no-az-login"}).code, 0);
  // A token folder that the account cannot write keeps the file.
  ASSERT_EQ(::chmod(state_.Join("azure").c_str(), 0500), 0);
  // Deleting a file needs write permission on its folder, while emptying it needs that only on the
  // file itself. With the folder at 0500, qo can therefore erase the JWT but not remove the file.
  // The session is dropped all the same, and exit code 1 reports the file left behind. The
  // folder's mode is put back before the results are checked.
  QoResult left = Run({"azure", "logout", "ent"});
  ::chmod(state_.Join("azure").c_str(), 0700);
  EXPECT_EQ(left.code, 1);
  EXPECT_EQ(left.out, "Dropped the Azure session of profile ent.\n");
  EXPECT_EQ(left.err, "qo: the token file " + TokenFile() +
                          " is still there: permission denied. qo erased the JWT in it.\n"
                          "The daemon keeps trying.\n");
  EXPECT_EQ(ReadFile(TokenFile()), "");
}

TEST_F(AzureTest, TheTicketRoadAndABlockedWrite) {
  // A gated app answers a sign-in with a ticket that someone has to approve first, so the login
  // can't return a JWT at once.
  App("apps/ent", {{"gated", true}});
  ASSERT_EQ(Run({"azure", "configure", "ent", "--app", Ref("apps/ent")}).code, 0);
  fake_.Control("POST", "/poll", {{"hold_ms", 200}});
  QoResult pending = Run({"azure", "login", "ent", "--no-input", "--no-wait"});
  // With --no-wait, 75 is the exit code of a login that still waits for approval, as distinct from
  // the 1 of a failure.
  ASSERT_EQ(pending.code, 75) << pending.err;
  // Standard output holds the ticket's ID and a line end. Dropping the last character leaves the
  // ID, which the next commands and control paths need exactly.
  std::string id = pending.out.substr(0, pending.out.size() - 1);
  // The token file's place is taken by a folder: the write is blocked and
  // the ticket keeps its sign-in.
  struct stat owner {};
  ASSERT_EQ(::stat(state_.path().c_str(), &owner), 0);
  // The parent comes first, because create_directory makes one level only. The test process would
  // own the new folders, so they are given to the owner of the state folder. The write then fails
  // because a folder is in the way and not for lack of permission.
  for (const char* dir : {"azure", "azure/ent.jwt"}) {
    fs::create_directory(state_.Join(dir));
    ASSERT_EQ(::chown(state_.Join(dir).c_str(), owner.st_uid, owner.st_gid), 0);
    fs::permissions(state_.Join(dir), fs::perms::owner_all);
  }
  fake_.Control("POST", "/tickets/" + id + "/approve");
  // The two dashes end the options, so an ID that starts with a dash is not read as one.
  QoResult blocked = Run({"vault", "ticket", "watch", "--", id});
  EXPECT_EQ(blocked.code, 1);
  EXPECT_THAT(blocked.err, HasSubstr("the token file " + TokenFile() +
                                     " can't be written: is a directory. Close the program "
                                     "that has the file open, then run " +
                                     TicketLine("vault ticket watch {ticket}", id)));
  // remove deletes a folder only when it is empty, so this also relies on qo having put nothing
  // inside it.
  fs::remove(state_.Join("azure/ent.jwt"));
  QoResult watch = Run({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_THAT(watch.out, HasSubstr("  token file: " + TokenFile() + "\n"));
  EXPECT_THAT(watch.err, HasSubstr("Run qo azure login ent to sign in az with it."));
  EXPECT_EQ(ReadFile(TokenFile()), Jwt());
  // The next login finds the cached JWT and only signs az in.
  QoResult login = Run({"azure", "login", "ent", "--no-input"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(fake_.Calls(kSignIn).size(), 1u);
  EXPECT_THAT(login.out, HasSubstr("  az: signed in\n"));
  // While it lives, qo status shows it.
  QoResult status = Run({"status"});
  EXPECT_THAT(status.out, HasSubstr(fmt::format("azure      ent  client {}  until ", kClient)));
}


// Without --no-input and on a terminal, the login asks for the duration and the reason. The
// choices run from the app's minimum of 1 minute to its maximum of 1 hour, and the app's default
// is the one selected.
TEST_F(AzureTest, TheFormOffersTheAppsSteps) {
  Configured();
  auto run = PtyRun::Develop({"azure", "login", "ent", "--no-az-login"}, Env());
  // Each answer is typed only once its prompt is on the screen, so it can't land in the wrong
  // field.
  ASSERT_TRUE(run->WaitFor("Choose 1-")) << run->Screen();
  EXPECT_THAT(run->Screen(),
              HasSubstr(fmt::format("How long do you need access to Azure profile ent?\n"
                                    "  client {}\n  1) 1m\n  2) 15m\n  3) 30m\n"
                                    "  4) 1h  (selected)\n",
                                    kClient)));
  run->Type("2");
  ASSERT_TRUE(run->WaitFor("Reason\n  Approvers see it. Leave it empty to give none.\n"))
      << run->Screen();
  run->Type("because");
  EXPECT_EQ(run->Wait(), 0) << run->Screen();
  nlohmann::json signins = fake_.Calls(kSignIn);
  ASSERT_EQ(signins.size(), 1u);
  const nlohmann::json& base = signins[0]["request"]["base"];
  // Choice 2 is 15 minutes, which is 15 times 60, so 900 seconds.
  EXPECT_EQ(base["input"]["values"][0]["durationValue"]["value"], "900s");
  EXPECT_EQ(base["options"]["justification"], "because");
}

// Waits up to `limit` for `gone` to hold.
template <typename F>
bool Within(std::chrono::seconds limit, F gone) {
  // The steady clock is not moved by changes to the system time. `gone` is tried before the
  // deadline is looked at, so it runs at least once and once more after the last pause. The wait
  // can pass the limit by about one pause of 250 milliseconds, plus the time `gone` takes.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!gone()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

TEST_F(AzureTest, TheDaemonDeletesTheFileWhenTheJwtEnds) {
  Configured();
  // 20 seconds leave time to see the file and the status line while the JWT lives. The wait of 60
  // seconds below then leaves ample room for the daemon to act.
  fake_.Control("POST", "/entra/next-token", {{"exp_in_s", 20}});
  ASSERT_EQ(Run({"azure", "login", "ent", "--no-input", "--no-az-login"}).code, 0);
  ASSERT_TRUE(fs::exists(TokenFile()));
  EXPECT_THAT(Run({"status"}).out,
              HasSubstr(fmt::format("azure      ent  client {}  until ", kClient)));
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] { return !fs::exists(TokenFile()); }));
  // The log entry shows that the daemon removed the file, and not one of the commands run here.
  EXPECT_THAT(ReadFile(home_.Join(".local/state/qo/daemon.log")), HasSubstr("azure token file deleted"));
  EXPECT_THAT(Run({"status"}).out, Not(HasSubstr("azure      ")));
  // The expired session is still listed: the logout drops it.
  QoResult logout = Run({"azure", "logout", "ent"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Dropped the Azure session of profile ent.\n");
}

// Three profiles of one app end at different times: early after 15 seconds, late after 30, and ent
// long after the test. That gives one expired file for the standalone engine, one for the next
// daemon, and one that both must leave alone.
TEST_F(AzureTest, ALiveFileSurvivesARestartAndAnExpiredOneGoesAtTheNextStart) {
  Configured();
  for (const char* name : {"early", "late"}) {
    ASSERT_EQ(Run({"azure", "configure", name, "--app", Ref("apps/ent")}).code, 0);
  }
  // Each JWT ends at most its lifetime after its login returned.
  fake_.Control("POST", "/entra/next-token", {{"exp_in_s", 15}});
  ASSERT_EQ(Run({"azure", "login", "early", "--no-input", "--no-az-login"}).code, 0);
  // The extra second is a margin: 15 seconds of life give a wait of 16 from the login's return,
  // and 30 give 31 for the other profile.
  auto early_end = std::chrono::steady_clock::now() + std::chrono::seconds(16);
  fake_.Control("POST", "/entra/next-token", {{"exp_in_s", 30}});
  ASSERT_EQ(Run({"azure", "login", "late", "--no-input", "--no-az-login"}).code, 0);
  auto late_end = std::chrono::steady_clock::now() + std::chrono::seconds(31);
  // No short life is set for this login, so its JWT stays good to the end. It also comes last,
  // which makes it the one Jwt() returns in the final check.
  ASSERT_EQ(Run({"azure", "login", "ent", "--no-input", "--no-az-login"}).code, 0);
  // The daemon has to stop before the first JWT ends, or it would delete the file itself. The line
  // below confirms that all three files are still there.
  ASSERT_EQ(Run({"daemon", "stop"}).code, 0);
  for (const char* name : {"early", "late", "ent"}) ASSERT_TRUE(fs::exists(TokenFile(name)));

  // With no daemon the expired file stays, until an engine of a command
  // in its own process starts.
  std::this_thread::sleep_until(early_end);
  EXPECT_TRUE(fs::exists(TokenFile("early")));
  // --standalone runs the engine inside this command. Its start clears the expired file, and late
  // must survive because its JWT has time left.
  QoResult standalone = Run({"azure", "env", "ent", "--shell", "sh", "--standalone"});
  EXPECT_EQ(standalone.code, 0) << standalone.err;
  EXPECT_FALSE(fs::exists(TokenFile("early")));
  EXPECT_TRUE(fs::exists(TokenFile("late")));

  // The next daemon deletes the one that expired meanwhile and keeps the
  // live one.
  std::this_thread::sleep_until(late_end);
  // Its JWT has ended by now, but the file is still there: the standalone command left no daemon
  // behind that would have removed it.
  EXPECT_TRUE(fs::exists(TokenFile("late")));
  // A plain command brings the daemon back. It asks for ent, so the file of late goes through the
  // daemon's start and not because its own profile was used.
  QoResult env = Run({"azure", "env", "ent", "--shell", "sh"});
  EXPECT_EQ(env.code, 0) << env.err;
  EXPECT_THAT(env.out, HasSubstr(TokenFile()));
  EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return !fs::exists(TokenFile("late")); }));
  EXPECT_EQ(ReadFile(TokenFile()), Jwt());
}

TEST_F(AzureTest, LogoutAndReconfiguringCancelAPendingSignIn) {
  App("apps/ent", {{"gated", true}});
  ASSERT_EQ(Run({"azure", "configure", "ent", "--app", Ref("apps/ent")}).code, 0);
  fake_.Control("POST", "/poll", {{"hold_ms", 200}});
  const std::string reason = "qo azure logout or configure dropped the profile's session";
  // Starts a login that waits for approval and returns its ticket ID without the line end. It uses
  // EXPECT because ASSERT can't be used in a function that returns a value.
  auto pending = [&] {
    QoResult r = Run({"azure", "login", "ent", "--no-input", "--no-wait"});
    EXPECT_EQ(r.code, 75) << r.err;
    return r.out.substr(0, r.out.size() - 1);
  };
  std::string first = pending();
  // Unlike the login, the logout accepts the name in another case. No session existed yet, so its
  // output names only the cancelled ticket.
  QoResult logout = Run({"azure", "logout", "ENT"});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.out, "Cancelled the pending sign-in " + first + ".\n");
  EXPECT_EQ(fake_.Control("GET", "/tickets/" + first)["cancel_reason"], reason);

  std::string second = pending();
  // Configuring the same profile again, even with the same app, must cancel the ticket too. The
  // reason stored at the service is the same as for the logout.
  QoResult again = Run({"azure", "configure", "ent", "--app", Ref("apps/ent")});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(fake_.Control("GET", "/tickets/" + second)["cancel_reason"], reason);
}

TEST_F(AzureTest, TheSdkVariablesReadAnAwkwardStateFolder) {
  // The state folder reached by a path with a quote and a per cent sign.
  ASSERT_EQ(Run({"daemon", "stop"}).code, 0);
  TempDir odd;
  // From here on Env and TokenFile use the link's path, so qo prints the quote and the per cent
  // sign while the files still lie in state_. The daemon that knew the old path was stopped just
  // above, so the next command starts one with the new path.
  state_dir_ = odd.Join("it's 100% here");
  fs::create_directory_symlink(state_.path(), state_dir_);
  Configured();
  ASSERT_EQ(Run({"azure", "login", "ent", "--no-input", "--no-az-login"}).code, 0);
  std::string jwt = Jwt();
  ASSERT_EQ(ReadFile(TokenFile()), jwt);

  std::map<std::string, std::string> env = Env();
  // The scripts read the binary's path from a quoted variable, so it needs no escaping inside
  // their text.
  env["Q"] = QoDevelopBinary();
  // cmp prints nothing when both token file variables lead to the same content, so the second path
  // shows up in the result only through the exit code. The steps are joined with &&, so the first
  // failure ends the script with an error. cat adds no line end, which is why the expected text
  // ends right after the JWT.
  std::string check =
      " && cmp \"$AZURE_FEDERATED_TOKEN_FILE\" \"$ARM_OIDC_TOKEN_FILE_PATH\""
      " && printf '%s\\n' \"$AZURE_CLIENT_ID\" \"$AZURE_TENANT_ID\""
      " \"$AZURE_FEDERATED_TOKEN_FILE\" \"$ARM_USE_OIDC\" \"$ARM_CLIENT_ID\""
      " \"$ARM_TENANT_ID\" && cat \"$AZURE_FEDERATED_TOKEN_FILE\"";
  std::string want = fmt::format("{0}\n{1}\n{2}\ntrue\n{0}\n{1}\n{3}", kClient, kTenant,
                                 TokenFile(), jwt);
  struct Case {
    std::string shell;
    std::string script;
  };
  // bash can read the output as a file through process substitution. dash has no such syntax and
  // uses eval, where the double quotes keep the line breaks between the export commands.
  const std::vector<Case> cases = {
      {"/bin/bash", ". <(\"$Q\" azure env ent --shell sh)" + check},
      {"/bin/dash", "eval \"$(\"$Q\" azure env ent --shell sh)\"" + check},
  };
  for (const Case& c : cases) {
    QoResult r = RunArgv(AsQoUser({c.shell, "-c", c.script}), env);
    EXPECT_EQ(r.code, 0) << c.shell << ": " << r.err;
    EXPECT_EQ(r.out, want) << c.shell;
  }

  // cmd expands text between per cent signs, so qo refuses this path instead of printing a line
  // that could set another value. Standard output stays empty, so a caller has nothing to run by
  // mistake.
  QoResult cmd = Run({"azure", "env", "ent", "--shell", "cmd"});
  EXPECT_EQ(cmd.code, 1);
  EXPECT_EQ(cmd.out, "");
  EXPECT_EQ(cmd.err, "qo: cmd can't set the token file path " + TokenFile() +
                         " as it is: pass --shell powershell\n");
  // In a PowerShell string in single quotes only the quote needs care, and it is doubled: it's
  // becomes it''s. The per cent sign stays as it is.
  QoResult powershell = Run({"azure", "env", "ent", "--shell", "powershell"});
  EXPECT_EQ(powershell.code, 0) << powershell.err;
  EXPECT_THAT(powershell.out,
              HasSubstr("$Env:AZURE_FEDERATED_TOKEN_FILE = '" + odd.path() +
                        "/it''s 100% here/azure/ent.jwt'\n"));
  // The daemon's state path leads through `odd`, which goes out of scope when the test body ends,
  // so the daemon has to stop before that.
  ASSERT_EQ(Run({"daemon", "stop"}).code, 0);
}


// Debian's Azure SDK for Python, given only the variables that qo azure env
// prints (and the authority host and CA of the fake), trades the token file
// at the fake's Entra ID endpoint: the assertion it sent is the file.
TEST_F(AzureTest, TheAzureSdkTradesTheTokenFile) {
  Configured();
  ASSERT_EQ(Run({"azure", "login", "ent", "--no-input", "--no-az-login"}).code, 0);
  std::string jwt = Jwt();
  ASSERT_FALSE(jwt.empty());
  ASSERT_EQ(ReadFile(TokenFile()), jwt);

  std::map<std::string, std::string> env = Env();
  env["Q"] = QoDevelopBinary();
  // The fake's address and CA travel under names of their own. The script hands them to Python
  // alone, so qo runs without them.
  env["AUTHORITY"] = fake_.url();
  env["CA"] = fake_.ca_file();
  std::string token_path = fmt::format("/{}/oauth2/v2.0/token", kTenant);
  for (const char* kind : {"managed", "default"}) {
    // The fake's log grows over both rounds, so each one compares with the count from before it
    // and expects exactly one exchange more.
    size_t before = fake_.Calls(token_path).size();
    // The sourced lines are exports, so Python inherits them, while the two assignments in front
    // of it hold for that one command. QO_INTEROP has to be a string literal, since it is joined
    // to the text beside it when compiled.
    std::string script = std::string(". <(\"$Q\" azure env ent --shell sh) && "
                                     "AZURE_AUTHORITY_HOST=\"$AUTHORITY\" "
                                     "REQUESTS_CA_BUNDLE=\"$CA\" /usr/bin/python3 ") +
                         QO_INTEROP "/azure_identity_token.py " + kind;
    QoResult r = RunArgv(AsQoUser({"/bin/bash", "-c", script}), env);
    ASSERT_EQ(r.code, 0) << kind << ": " << r.err;
    nlohmann::json got = nlohmann::json::parse(r.out);
    nlohmann::json trades = fake_.Calls(token_path);
    ASSERT_EQ(trades.size(), before + 1) << kind;
    const nlohmann::json& trade = trades.back();
    EXPECT_EQ(trade["status"], 200) << kind << ": " << trade.dump();
    EXPECT_EQ(trade["form"]["client_assertion"], jwt) << kind;
    EXPECT_EQ(trade["form"]["client_id"], kClient) << kind;
    EXPECT_EQ(trade["form"]["scope"], "https://management.azure.com/.default") << kind;
    EXPECT_EQ(trade["checks"], nlohmann::json::array({"form", "assertion"})) << kind;
    // The token the SDK returned is the very one the fake issued in this exchange, so it can't
    // come from an earlier round or another source.
    EXPECT_EQ(got["token"], trade["access_token"]) << kind;
    EXPECT_THAT(got["token"].get<std::string>(), ::testing::StartsWith("entra-")) << kind;
  }
}

// The real az CLI as the account that runs qo, in a configuration folder of
// its own under that account's home, with a cloud whose Entra ID and resource
// manager endpoints are the fake. az's sign-in library asks
// login.microsoftonline.com where any other authority's settings are; an HTTP
// proxy of the fake plays that one endpoint and refuses every other host, so
// nothing leaves the machine.
class RealAzTest : public AzureTest {
 protected:
  void SetUp() override {
    AzureTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // setup would go on with half an environment.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists("/usr/bin/az")) << "az is missing: scripts/setup installs azure-cli";
    // This has to be set before the first Az call, because AzEnv copies proxy_ into the
    // environment each time.
    proxy_ = fake_.Control("GET", "/entra/proxy")["url"];
    fake_.Control("POST", "/entra/lenient", {{"on", true}});
    std::string url = fake_.url();
    // Registering a cloud doesn't select it, so a second command does, and the order can't change.
    // The choice is saved in az's configuration folder, where the az that qo starts later finds it
    // too.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"cloud", "register", "--name", "QoFake",
                                   "--endpoint-active-directory", url,
                                   "--endpoint-active-directory-resource-id", url + "/",
                                   "--endpoint-active-directory-graph-resource-id",
                                   url + "/graph/", "--endpoint-resource-manager", url + "/",
                                   "--endpoint-management", url + "/"},
          std::vector<std::string>{"cloud", "set", "--name", "QoFake"}}) {
      QoResult r = Az(args);
      ASSERT_EQ(r.code, 0) << r.err;
    }
  }

  // qo's environment with the real az on PATH (no stand-in), az's own
  // folder, no telemetry or surveys, the fake's CA, and the proxy for every
  // host but the loopback one.
  std::map<std::string, std::string> AzEnv() {
    std::map<std::string, std::string> env = Env(/*with_az=*/false);
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    // A folder inside this test's home keeps az away from the account's usual settings, and gives
    // AzFilesHolding one place to search.
    env["AZURE_CONFIG_DIR"] = home_.Join("azure-cli");
    env["AZURE_CORE_COLLECT_TELEMETRY"] = "false";
    env["AZURE_CORE_SURVEY_MESSAGE"] = "false";
    env["REQUESTS_CA_BUNDLE"] = fake_.ca_file();
    // Programs differ in whether they read the upper or the lower case names, so both are set. The
    // same goes for NO_PROXY, which lets requests to the fake's own address go straight there.
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) {
      env[name] = proxy_;
    }
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1";
    return env;
  }

  // Runs az with the same environment and account as Qo, so both see the same sign-ins. The full
  // path leaves no doubt about which az it is.
  QoResult Az(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/az");
    return RunArgv(AsQoUser(std::move(args)), AzEnv());
  }

  QoResult Qo(std::vector<std::string> args) { return Dev(std::move(args), AzEnv()); }

  // No output is read as null, because parsing an empty string would throw. null is not equal to
  // an empty array, so a check for no accounts passes only when az really printed an empty list.
  nlohmann::json Accounts() {
    QoResult r = Az({"account", "list", "--output", "json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out.empty() ? "null" : r.out);
  }

  // The files of az's folder that hold `text`.
  std::vector<std::string> AzFilesHolding(const std::string& text) {
    std::vector<std::string> found;
    // The walk throws if az's folder doesn't exist, but the setup has already run az there. Only
    // file names are returned, without folders, and in no fixed order. An empty `text` would match
    // every file.
    for (const auto& entry : fs::recursive_directory_iterator(home_.Join("azure-cli"))) {
      if (entry.is_regular_file() &&
          ReadFile(entry.path().string()).find(text) != std::string::npos) {
        found.push_back(entry.path().filename().string());
      }
    }
    return found;
  }

  // Every request that came through the proxy asked the one endpoint it
  // serves.
  void OnlyDiscoveryLeftTheLoopback() {
    for (const nlohmann::json& call : fake_.Calls("proxy:*")) {
      // CONNECT only asks the proxy to open a tunnel to a host and has no path of a resource, so
      // there is nothing to compare.
      if (call["method"] == "CONNECT") continue;
      EXPECT_EQ(call["path"], "proxy:login.microsoftonline.com/common/discovery/instance")
          << call.dump();
    }
  }

  std::string proxy_;
};

TEST_F(RealAzTest, LoginSignsAzInAndLogoutsSignItOut) {
  Configured();
  std::string token_path = fmt::format("/{}/oauth2/v2.0/token", kTenant);
  QoResult login = Qo({"azure", "login", "ent", "--no-input"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, HasSubstr("  az: signed in\n"));
  std::string jwt = Jwt();
  ASSERT_EQ(ReadFile(TokenFile()), jwt);
  EXPECT_THAT(login.err, Not(HasSubstr(jwt)));
  // az traded the file's JWT at the fake's token endpoint, found there by
  // the tenant's settings, and listed the resource manager's subscriptions.
  nlohmann::json trades = fake_.Calls(token_path);
  // A single exchange shows that az did the trade and that qo made none of its own during the
  // login.
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["status"], 200) << trades[0].dump();
  EXPECT_EQ(trades[0]["form"]["client_assertion"], jwt);
  EXPECT_EQ(trades[0]["form"]["client_id"], kClient);
  EXPECT_EQ(trades[0]["checks"], nlohmann::json::array({"form", "assertion"}));
  EXPECT_EQ(
      fake_.Calls(fmt::format("/{}/v2.0/.well-known/openid-configuration", kTenant)).size(),
      1u);
  nlohmann::json listed = fake_.Calls("/subscriptions");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], 200);
  nlohmann::json accounts = Accounts();
  ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
  EXPECT_EQ(accounts[0]["tenantId"], kTenant);
  EXPECT_EQ(accounts[0]["user"]["name"], kClient);
  EXPECT_EQ(accounts[0]["user"]["type"], "servicePrincipal");
  EXPECT_EQ(accounts[0]["cloudName"], "QoFake");
  // az keeps its own copy of the JWT.
  EXPECT_FALSE(AzFilesHolding(jwt).empty());

  // qo azure logout signs az out of the client, and az's copy goes.
  QoResult logout = Qo({"azure", "logout", "ent"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  EXPECT_EQ(logout.err, "");
  EXPECT_EQ(Accounts(), nlohmann::json::array());
  // The same search found the JWT before the logout, so an empty result now means that az's copy
  // is gone.
  EXPECT_THAT(AzFilesHolding(jwt), ::testing::IsEmpty());

  // So does qo auth logout, with the account's sessions.
  ASSERT_EQ(Qo({"azure", "login", "ent", "--no-input", "--force"}).code, 0);
  std::string second = Jwt();
  // The second login has to bring a different JWT. Otherwise the search for it at the end would
  // say nothing about this login.
  ASSERT_NE(second, jwt);
  ASSERT_EQ(Accounts().size(), 1u);
  QoResult signout = Qo({"auth", "logout"});
  ASSERT_EQ(signout.code, 0) << signout.err;
  // The two streams are joined because the test doesn't fix which of them carries this line.
  EXPECT_THAT(signout.out + signout.err, HasSubstr("Dropped Azure sessions: ent"));
  EXPECT_THAT(signout.err, Not(HasSubstr("warning: az")));
  EXPECT_EQ(Accounts(), nlohmann::json::array());
  EXPECT_THAT(AzFilesHolding(second), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(TokenFile()));
  // Called last, so that it covers the requests of every az run in the test.
  OnlyDiscoveryLeftTheLoopback();
}

// Entra's refusal, as az reports it, reaches the person with its hint, and
// the token file stays for the SDKs.
TEST_F(RealAzTest, AnEntraRefusalThroughAzKeepsTheFile) {
  Configured();
  // Plans the refusal at the token endpoint before the login, so that az and not qo receives it.
  // The text below then has to come through az's own error output.
  fake_.Control("POST", "/entra/answer",
                {{"status", 400},
                 {"body",
                  {{"error", "invalid_client"},
                   {"error_description", "AADSTS70021: No matching federated identity record "
                                         "found for presented assertion."},
                   {"error_codes", {70021}}}}});
  QoResult login = Qo({"azure", "login", "ent", "--no-input"});
  EXPECT_EQ(login.code, 1);
  EXPECT_THAT(login.out, HasSubstr("  token file: " + TokenFile() + "\n"));
  EXPECT_THAT(login.out, Not(HasSubstr("az: signed in")));
  EXPECT_THAT(login.err,
              HasSubstr("qo: az did not sign in: exit status 1: AADSTS70021: No matching "
                        "federated identity record found for presented assertion. (Microsoft "
                        "Entra found no federated credential for this token."));
  EXPECT_THAT(login.err, Not(HasSubstr(Jwt())));
  // The refusal concerns az's exchange only. The JWT itself was issued and written, so the file
  // must still hold it whole.
  EXPECT_EQ(ReadFile(TokenFile()), Jwt());
  EXPECT_EQ(Accounts(), nlohmann::json::array());
  OnlyDiscoveryLeftTheLoopback();
}

}  // namespace
}  // namespace qo::testing
