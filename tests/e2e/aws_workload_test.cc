// A service account bound to the AWS identity of the machine it runs on:
// qo finds the machine's AWS credentials the way the AWS tools do (instance
// metadata, environment keys, the shared files, a credential process, a web
// identity token file, the container endpoint), signs GetWebIdentityToken
// with them at the fake's STS and trades the token for the account's
// session. The AWS CLI, given the same environment, finds the same identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "integrations/support/aws_cli.h"
#include "support/fake_signin.h"
#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kQor = "qor_sa_2";
// The whole of what a successful Get prints, closing newline included. The tests compare it
// exactly, so any extra text on standard output fails them.
constexpr const char* kReleased = "{\"value\":\"nothing to hide\"}\n";

using Env = std::map<std::string, std::string>;

// Googletest builds a new fixture for each test, so the bindings, registered keys and call logs
// held by fake_ do not carry from one test to another. Within one test they pile up, which the
// table-driven tests have to allow for.
class AWSWorkloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before PrepareHome, which runs qo with HOME pointing at it.
    home_ = std::make_unique<TempDir>();
    PrepareHome(*home_);
    issuer_ = fake_.Control("GET", "/sts/state")["issuer"];
  }
  // Runs while home_ still exists, because the daemon is addressed through that HOME. The result
  // is dropped, so a failed stop does not fail the test.
  void TearDown() override {
    (void)RunQoDevelop({"daemon", "stop"}, {{"HOME", home_->path()}, {"USER", "ci"}});
  }

  // Kept apart from SetUp so that a test can prepare further homes of its own. The callback passes
  // only HOME and USER, which keeps the service account and AWS variables of Workload out of this
  // sign-in.
  void PrepareHome(TempDir& home) {
    PrepareFakeSignIn(fake_, [&](std::vector<std::string> args) {
      return RunQoDevelop(args, {{"HOME", home.path()}, {"USER", "ci"}});
    });
  }

  // A binding of the service account on the fake's STS issuer; any caller
  // when `subject` is empty.
  void Bind(const std::string& subject) {
    json binding = {{"qor", kQor}, {"issuer", issuer_}};
    // An empty subject is left out of the request altogether instead of being sent as an empty
    // string.
    if (!subject.empty()) binding["subject"] = subject;
    fake_.Control("POST", "/serviceaccounts/bindings", binding);
  }

  // The environment of the workload: STS and the instance metadata at the fake.
  Env Workload(const std::string& home) {
    // Holds no credentials and no region: a test adds those, or leaves qo to find them in the
    // instance metadata. The metadata is reached at the plain address, while STS is reached at
    // url() with the fake's own CA file.
    return {{"HOME", home},
            {"USER", "ci"},
            {"TZ", "UTC"},
            {"QO_SERVICE_ACCOUNT", kQor},
            {"QO_IDENTITY_PROVIDER", "aws"},
            {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake_.plain_url()},
            {"AWS_ENDPOINT_URL_STS", fake_.url() + "/sts"},
            {"AWS_CA_BUNDLE", fake_.ca_file()}};
  }

  QoResult Get(const TempDir& home, const Env& extra) {
    Env env = Workload(home.path());
    // Assignment makes an entry of extra replace the Workload entry of the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    return RunQoDevelop({"vault", "secret", "get", std::string(kVault) + "/open/plain"}, env);
  }

  // A file the account that runs qo owns and reads.
  void Put(const std::string& path, const std::string& text) {
    // After the script, sh -c takes its operands from $0 on, so $0 is the text and $1 the path.
    // Passed this way, neither needs shell quoting, and printf '%s' writes the text as it stands,
    // with no added newline. mkdir -p makes parents such as .aws.
    QoResult put = RunArgv(AsQoUser({"/bin/sh", "-c",
                                     "mkdir -p \"$(dirname \"$1\")\" && printf '%s' \"$0\" > \"$1\"",
                                     text, path}),
                           {});
    // In a helper, ASSERT_EQ returns from Put alone; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(put.code, 0) << put.err;
  }

  // Makes a key pair known to the fake's STS as belonging to arn. Callers read access_key_id,
  // secret_access_key and arn from the reply, and session_token when they asked for one.
  json Registered(const std::string& arn, const std::string& token = "") {
    json key = {{"arn", arn}};
    if (!token.empty()) key["session_token"] = token;
    return fake_.Control("POST", "/sts/keys", key);
  }

  // The GetWebIdentityToken calls STS logged.
  json TokenCalls() {
    json out = json::array();
    // The reply is held in a local because the loop walks a reference into it; looping directly
    // over the call's ["calls"] would leave that reference dangling.
    json state = fake_.Control("GET", "/sts/state");
    for (const json& c : state["calls"]) {
      if (c["action"] == "GetWebIdentityToken") out.push_back(c);
    }
    return out;
  }

  FakeService fake_;
  std::unique_ptr<TempDir> home_;
  std::string issuer_;
};

TEST_F(AWSWorkloadTest, TheInstanceRoleSignsForTheServiceAccount) {
  json imds = fake_.Control("GET", "/imds");
  // The role is read from the fake, so the binding's subject is the very identity the metadata
  // hands out.
  const std::string role_arn = imds["role_arn"];
  Bind(role_arn);

  QoResult r = Get(*home_, {});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kReleased);

  // IMDSv2: a token first, then every GET with one; the region comes from
  // the metadata too. Every call carries qo's application identifier.
  json calls = fake_.Control("GET", "/imds")["calls"];
  // One PUT for the token plus the three GETs listed below make four; more are allowed.
  ASSERT_GE(calls.size(), 4u) << calls.dump();
  EXPECT_EQ(calls[0]["method"], "PUT");
  std::vector<std::string> paths;
  for (const json& call : calls) {
    EXPECT_THAT(call["user_agent"].get<std::string>(), HasSubstr(" app/qo#"));
    if (call["method"] == "PUT") {
      EXPECT_NE(call["ttl"], nullptr) << call.dump();
      EXPECT_EQ(call["status"], 200) << call.dump();
      continue;
    }
    EXPECT_EQ(call["token"], "ok") << call.dump();
    paths.push_back(call["path"]);
  }
  // A superset match leaves the order open and lets qo read further metadata paths.
  EXPECT_THAT(paths, ::testing::IsSupersetOf(
                         {"/latest/meta-data/placement/region",
                          "/latest/meta-data/iam/security-credentials/",
                          "/latest/meta-data/iam/security-credentials/qo-instance"}));

  json tokens = TokenCalls();
  ASSERT_EQ(tokens.size(), 1u) << tokens.dump();
  const json& call = tokens[0];
  EXPECT_EQ(call["sigv4"], "ok") << call.dump();
  // The environment sets no region here, so this value can only have come from the metadata.
  EXPECT_EQ(call["region"], "us-east-2");
  EXPECT_EQ(call["form"]["SigningAlgorithm"], "ES384");
  EXPECT_EQ(call["form"]["DurationSeconds"], "60");
  EXPECT_FALSE(call["form"]["Audience.member.1"].get<std::string>().empty());
  // Tested with count because call is const, and operator[] on a const json must not be given a
  // missing key.
  EXPECT_EQ(call["form"].count("Audience.member.2"), 0u);
  EXPECT_EQ(call["token_claims"]["sub"], role_arn);
  // The audience's value is not fixed here; the token just has to carry the one that was
  // requested.
  EXPECT_EQ(call["token_claims"]["aud"], call["form"]["Audience.member.1"]);
  EXPECT_THAT(call["user_agent"].get<std::string>(), HasSubstr(" app/qo#"));
}

// Each source of the standard configuration, ahead of the instance
// metadata (which stays up and names another role).
TEST_F(AWSWorkloadTest, EachCredentialSourceSigns) {
  // The cases sign in under different ARNs, so a binding to a single subject would refuse the rest
  // of them.
  Bind("");
  struct Case {
    std::string name;
    // Prepares the home; gives the environment and the caller's ARN.
    std::function<std::pair<Env, std::string>(const TempDir&)> prepare;
    // The region the signature must name; a case sets it when its configuration selects another.
    std::string region = "us-east-2";
    bool aws_cli = true;  // the AWS CLI can find the same identity here
  };
  const std::string account = "arn:aws:iam::123456789012:";
  const Case cases[] = {
      {"environment keys",
       [&](const TempDir&) {
         // The session token includes +, / and =, characters that URL and form encodings alter.
         json k = Registered(account + "user/env-keys", "IQoEnvSessionToken+/=");
         return std::pair<Env, std::string>{{{"AWS_ACCESS_KEY_ID", k["access_key_id"]},
                                             {"AWS_SECRET_ACCESS_KEY", k["secret_access_key"]},
                                             {"AWS_SESSION_TOKEN", k["session_token"]},
                                             {"AWS_REGION", "us-east-2"}},
                                            k["arn"]};
       }},
      {"shared files of a named profile",
       [&](const TempDir& home) {
         json k = Registered(account + "user/files");
         // The two profiles differ in both files, so a mix-up shows: falling back to [default]
         // would give eu-north-1 or an unregistered key, while ci gives us-west-2 and the
         // registered user. The config file spells the section [profile ci], the credentials file
         // just [ci].
         Put(home.Join(".aws/config"),
             "[default]\nregion = eu-north-1\n[profile ci]\nregion = us-west-2\n");
         Put(home.Join(".aws/credentials"),
             "[default]\naws_access_key_id = AKIAWRONGWRONGWRONG1\naws_secret_access_key = x\n"
             "[ci]\naws_access_key_id = " + k["access_key_id"].get<std::string>() +
                 "\naws_secret_access_key = " + k["secret_access_key"].get<std::string>() + "\n");
         return std::pair<Env, std::string>{{{"AWS_PROFILE", "ci"}}, k["arn"]};
       },
       "us-west-2"},
      {"credential_process",
       [&](const TempDir& home) {
         json k = Registered(account + "user/process");
         json out = {{"Version", 1},
                     {"AccessKeyId", k["access_key_id"]},
                     {"SecretAccessKey", k["secret_access_key"]}};
         Put(home.Join("creds.json"), out.dump());
         // The process is a plain cat of the JSON written above, which has the shape AWS defines
         // for credential_process output. The region stands in the same profile, so the case needs
         // no environment variables.
         Put(home.Join(".aws/config"), "[default]\ncredential_process = /bin/cat " +
                                           home.Join("creds.json") + "\nregion = us-east-2\n");
         return std::pair<Env, std::string>{{}, k["arn"]};
       }},
      {"web identity token file",
       [&](const TempDir& home) {
         json minted = fake_.Control("POST", "/ci/token", {{"sub", "job-7"}, {"aud", "sts.amazonaws.com"}});
         // The file ends in a newline that is not part of the token.
         Put(home.Join("web-token"), minted["token"].get<std::string>() + "\n");
         // The expected caller is the assumed role, not the role itself: role/web with session
         // name job-7 becomes assumed-role/web/job-7, under sts instead of iam.
         return std::pair<Env, std::string>{
             {{"AWS_WEB_IDENTITY_TOKEN_FILE", home.Join("web-token")},
              {"AWS_ROLE_ARN", account + "role/web"},
              {"AWS_ROLE_SESSION_NAME", "job-7"},
              {"AWS_REGION", "us-east-2"}},
             "arn:aws:sts::123456789012:assumed-role/web/job-7"};
       },
       "us-east-2", /*aws_cli=*/false},
      {"container endpoint",
       [&](const TempDir&) {
         json c = fake_.Control("POST", "/container", {{"authorization", "task-token-8"}});
         return std::pair<Env, std::string>{
             {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.plain_url() + "/container/credentials"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "task-token-8"},
              {"AWS_REGION", "us-east-2"}},
             c["role_arn"]};
       }},
      // The file's token wins over the variable's (this AWS CLI reads no
      // token file).
      {"container endpoint with a token file",
       [&](const TempDir& home) {
         // The expected authorization differs from the previous case's, so a token left over from
         // there does not match.
         json c = fake_.Control("POST", "/container", {{"authorization", "task-token-9"}});
         Put(home.Join("container-token"), "task-token-9\n");
         return std::pair<Env, std::string>{
             {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.plain_url() + "/container/credentials"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home.Join("container-token")},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "stale"},
              {"AWS_REGION", "us-east-2"}},
             c["role_arn"]};
       },
       "us-east-2", /*aws_cli=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps files apart. The [default] key written by the shared files
    // case, for one, would otherwise sit beside the credential_process case's configuration.
    TempDir home;
    PrepareHome(home);
    auto [env, arn] = c.prepare(home);
    // The log grows over the cases, so each one is measured against its own start: if it held 2
    // calls before, it must hold exactly 3 after. That also catches a second, needless request.
    size_t before = TokenCalls().size();
    QoResult r = Get(home, env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kReleased);
    json tokens = TokenCalls();
    ASSERT_EQ(tokens.size(), before + 1) << tokens.dump();
    const json& call = tokens.back();
    EXPECT_EQ(call["sigv4"], "ok") << call.dump();
    EXPECT_EQ(call["region"], c.region);
    EXPECT_EQ(call["token_claims"]["sub"], arn) << call.dump();

    if (!c.aws_cli) continue;
    // The CLI runs as the same account as qo, which owns the files Put wrote, and gets the case's
    // variables without those of Workload. The STS endpoint and the CA file are therefore passed
    // as options.
    awscli::Options cli{home.path(), AsQoUser, {}};
    for (const auto& [k, v] : env) cli.env.push_back(k + "=" + v);
    awscli::Result who = awscli::Run(cli, {"sts", "get-caller-identity", "--endpoint-url",
                                           fake_.url() + "/sts", "--ca-bundle", fake_.ca_file(),
                                           "--output", "json"});
    ASSERT_EQ(who.code, 0) << who.out << who.err;
    EXPECT_EQ(json::parse(who.out)["Arn"], arn);
  }
  // The web identity token went unsigned to AssumeRoleWithWebIdentity, with
  // its session name.
  bool traded = false;
  json state = fake_.Control("GET", "/sts/state");
  for (const json& call : state["calls"]) {
    if (call["action"] != "AssumeRoleWithWebIdentity") continue;
    traded = true;
    EXPECT_EQ(call["form"]["RoleSessionName"], "job-7");
    EXPECT_EQ(call.count("sigv4"), 0u);
  }
  EXPECT_TRUE(traded);
  json container = fake_.Control("GET", "/container")["calls"];
  // Keeps the loop below from passing on an empty log. The loop then checks each request, so a
  // wrong token followed by a retry with the right one is not enough.
  ASSERT_FALSE(container.empty());
  for (const json& call : container) EXPECT_EQ(call["authorization"], "ok");
}

// A token of another role than the binding's: the server refuses it, and
// qo shows the token's claims to compare.
TEST_F(AWSWorkloadTest, ARefusedTokenShowsItsClaims) {
  // The role in this ARN is other, not the one the metadata serves, so the credentials work but
  // the binding does not match.
  Bind("arn:aws:sts::123456789012:assumed-role/other/i-0fa4e0123456789ab");
  const std::string role_arn = fake_.Control("GET", "/imds")["role_arn"];
  QoResult r = Get(*home_, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("The server refused the provider token. Compare its claims with "
                               "the identity binding:\n  iss  " + issuer_ + "\n  sub  " +
                               role_arn + "\n"));
  EXPECT_THAT(r.err, HasSubstr("the server refused the sign-in of service account qor_sa_2\n"));
  json tokens = TokenCalls();
  ASSERT_FALSE(tokens.empty());
  // STS accepted the signature, which places the refusal at the later exchange of the token and
  // not at the signing.
  EXPECT_EQ(tokens.back()["sigv4"], "ok");
}

TEST_F(AWSWorkloadTest, Refusals) {
  // With a binding open to any caller, a mismatched subject cannot be the cause of a failure
  // below.
  Bind("");
  json k = Registered("arn:aws:iam::123456789012:user/env-keys");
  // Carries no region, so the cases that add none depend on the metadata for it.
  const Env keys = {{"AWS_ACCESS_KEY_ID", k["access_key_id"]},
                    {"AWS_SECRET_ACCESS_KEY", k["secret_access_key"]}};
  struct Case {
    std::string name;
    Env env;
    // Laid over the defaults that the loop restores; an empty object keeps those defaults.
    json imds;  // the metadata's settings for the case
    std::string err;
  };
  // Takes env by value, so adding entries leaves the shared keys map as it was for the next case.
  auto with = [](Env env, const Env& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
  };
  const Case cases[] = {
      {"no region and no metadata", with(keys, {{"AWS_EC2_METADATA_DISABLED", "true"}}),
       json::object(), "no AWS region: set AWS_REGION\n"},
      {"no region in the metadata", keys, {{"region", ""}}, "no AWS region: set AWS_REGION\n"},
      {"the metadata is down", keys, {{"down", true}}, "no AWS region: set AWS_REGION\n"},
      {"a profile that no file holds", with(keys, {{"AWS_PROFILE", "gone"}, {"AWS_REGION", "us-east-2"}}),
       json::object(), "AWS_PROFILE names the profile \"gone\", which neither "},
      {"a container endpoint on another host",
       {{"AWS_REGION", "us-east-2"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.10/container/credentials"}},
       json::object(), "is not an http URL of a loopback host"},
      {"a container endpoint over https",
       {{"AWS_REGION", "us-east-2"},
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_.url() + "/container/credentials"}},
       json::object(), "is not an http URL of a loopback host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps its metadata settings between cases. Without this reset, the down setting of
    // one case would still hold in those after it.
    fake_.Control("POST", "/imds", {{"region", "us-east-2"}, {"down", false}});
    if (!c.imds.empty()) fake_.Control("POST", "/imds", c.imds);
    QoResult r = Get(*home_, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // The message must come first on standard error, with nothing printed ahead of it.
    EXPECT_THAT(r.err, ::testing::StartsWith("qo: "));
  }
  // Nothing was signed or fetched.
  EXPECT_TRUE(TokenCalls().empty());
  EXPECT_TRUE(fake_.Control("GET", "/container")["calls"].empty());
  // The https case points at the fake itself, so a request sent despite the refusal would be
  // recorded here.
  EXPECT_TRUE(fake_.Calls("/container/credentials").empty());
}

}  // namespace
}  // namespace qo::testing
