// qo aws against the local fake of the service and its STS: configure
// writes ~/.aws/config as the AWS CLI reads it, login trades the released
// SAML response at STS and caches the keys, credential-process serves them
// to the AWS CLI, whose signed call the fake checks, and logout drops them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "base/base64.h"
#include "frame/humantime.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"
#include "support/pty_run.h"
#include "support/qo_run.h"
#include "support/released_signin.h"
#include "support/signed_in.h"
#include "support/store_entry.h"

namespace qo::testing {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Vault id that Ref puts before a record's path, so "open/aws-saml" becomes
// "7HdeF3kQm9WxLp2Z/open/aws-saml". The stored session's vault_id is compared with it too, so both
// sides must keep the same value.
constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
// The role in the aws_saml text fixture, which App reads. Its path part, deploy/, matters: the ARN
// expected after the trade keeps it, as in assumed-role/deploy/Deployer/.
constexpr const char* kRole = "arn:aws:iam::123456789012:role/deploy/Deployer";
// The role of the fake's AWS app fixtures.
constexpr const char* kDevRole = "arn:aws:iam::123456789012:role/dev";
// The call under which the fake records connected-app sign-ins; SignIns reads the requests back by
// this path.
constexpr const char* kSignIn = "/quellora.vaultuse.v1.VaultUseService/SignInConnectedApp";

// Reads a connected app from a text-format protobuf fixture. A function that returns a value
// cannot use ASSERT, so a parse error is recorded with EXPECT and the test goes on with whatever
// was parsed.
cav1::ConnectedAppParams App(const std::string& name) {
  cav1::ConnectedAppParams params;
  std::string text =
      ReadFile(std::string(QO_SOURCE_DIR) + "/tests/connectedapp/fixtures/" + name + ".txtpb");
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params)) << name;
  return params;
}

// Adds the AWS side to the signed-in fixture: an app is put at the fake, a profile is configured
// for it, and the trade is then read back from the fake's STS. App with Put stores a binary
// protobuf made from a text fixture, while Fixture with PutBody stores a JSON body that a test can
// change first.
class AWSTest : public SignedInTest {
 protected:
  // The base class must be set up first: the STS address is built from the fake's URL, and the
  // config command runs in the signed-in state. The setting sends the trades to the fake, whose
  // recorded calls and issued keys the tests compare with.
  void SetUp() override {
    SignedInTest::SetUp();
    ASSERT_EQ(Run({"config", "set", "server.sts_url", StsURL()}).code, 0);
  }
  std::string StsURL() { return fake_.url() + "/sts"; }
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  // TZ is fixed to UTC so that the times qo prints do not depend on the zone of the machine that
  // runs the tests.
  QoResult Run(std::vector<std::string> args) { return Dev(std::move(args), {{"TZ", "UTC"}}); }
  // The record body is JSON, which cannot hold raw protobuf bytes, so the serialized parameters
  // travel as base64.
  void Put(const std::string& path, const cav1::ConnectedAppParams& params) {
    fake_.Control("POST", "/records",
                  {{"path", Ref(path)},
                   {"kind", "connected-app"},
                   {"params_b64", Base64Encode(params.SerializeAsString())}});
  }
  // The AWS CLI as the account that runs qo, in its home, never reaching
  // an AWS host or the instance metadata.
  QoResult AWSCLI(std::vector<std::string> args) {
    // env -i starts from an empty environment, so AWS_* variables of the machine cannot take the
    // place of the profile's credential process. HOME leads the CLI to the test's .aws/config, and
    // QO_STATE_DIR passes through it to the qo that it starts, which must find the same store.
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home_.path(),
                                     "QO_STATE_DIR=" + state_.path(), "USER=dev", "TZ=UTC",
                                     "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true",
                                     "/usr/bin/aws"};
    // The credential process is qo-develop, built with the sanitizers.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      // A variable that is not set gives null and is left out, rather than passed on as empty.
      if (const char* v = std::getenv(name)) {
        // The insertion point is just before the last element, /usr/bin/aws. env takes NAME=value
        // words only ahead of the command; after it they would be arguments of aws. The position
        // is worked out anew for each insertion because inserting can invalidate iterators.
        argv.insert(argv.end() - 1, std::string(name) + "=" + v);
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment map is empty because env -i would clear whatever it added; the variables are
    // already in argv.
    return RunArgv(AsQoUser(argv), {});
  }
  std::string Config() { return ReadFile(home_.Join(".aws/config")); }

  // One of the fake's AWS app fixtures at the path; its node id.
  std::string PutFixture(const std::string& path, const std::string& name) {
    return PutBody(path, Fixture(name));
  }
  // A fixture's record body, to change before PutBody.
  static nlohmann::json Fixture(const std::string& name) {
    // Parsing throws on malformed or empty text, so a broken fixture ends the test here and not in
    // a later comparison.
    return nlohmann::json::parse(
        ReadFile(std::string(QO_SOURCE_DIR) + "/tests/fakeservice/fixtures/" + name + ".json"));
  }
  // The body is taken by value, so setting the path leaves the caller's copy alone and one fixture
  // can be stored at several paths. The returned id names the record itself and stays the same
  // when the record is renamed, which LoginRules relies on.
  std::string PutBody(const std::string& path, nlohmann::json body) {
    body["path"] = Ref(path);
    return fake_.Control("POST", "/records", body)["id"].get<std::string>();
  }
  nlohmann::json SignIns() { return fake_.Calls(kSignIn); }
  // The list grows over the whole test, so a test with several trades compares its size before and
  // after a step.
  nlohmann::json STSCalls() { return fake_.Control("GET", "/sts/state")["calls"]; }
  // A login left waiting (--no-wait): its ticket id.
  std::string Pending(std::vector<std::string> args) {
    // With --no-wait the command returns while the request is still open, and a waiting request is
    // told by exit code 75, not 0. The test can then approve it, cancel it or list it.
    args.push_back("--no-wait");
    QoResult r = Run(args);
    EXPECT_EQ(r.code, 75) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
    // Cuts the newline, so 23 characters of output give the 22 of the id. No output gives an empty
    // id, which the callers check for before they build a /tickets/ path from it.
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
  // Configures the profile for the app at the path (region us-east-2); the
  // error text, if any.
  std::string Configure(const std::string& profile, const std::string& path) {
    // Returning the error text lets callers write ASSERT_EQ(Configure(...), ""), so a failure
    // shows qo's own message and not just an exit code.
    QoResult r = Run({"aws", "configure", profile, "--app", Ref(path), "--region", "us-east-2"});
    return r.code == 0 ? "" : r.err;
  }
  std::string DaemonLog() { return ReadFile(home_.Join(".local/state/qo/daemon.log")); }
};

// The claims of a JWT.
nlohmann::json Claims(const std::string& jwt) {
  // A JWT is header.payload.signature, and the payload lies between the two dots. For "aa.bb.cc"
  // first is 2 and second is 5, so the cut starts at 3 and takes 5 - 2 - 1 = 2 characters, "bb".
  // The signature is not checked here.
  size_t first = jwt.find('.');
  size_t second = jwt.find('.', first + 1);
  // JWT parts are written in base64url without padding, so the standard alphabet would fail on a
  // payload that holds "-" or "_".
  std::string payload =
      Base64Decode(jwt.substr(first + 1, second - first - 1), Base64Alphabet::kUrl, false)
          .value();
  return nlohmann::json::parse(payload);
}

// One profile goes through its whole life here, and the steps build on each other: the session
// that login caches is served, used by the AWS CLI, printed for a shell and dropped at the end.
TEST_F(AWSTest, ConfigureLoginServeAndLogout) {
  Put("open/aws-saml", App("aws_saml"));
  QoResult configured = Run({"aws", "configure", "dev", "--app", Ref("open/aws-saml"),
                             "--region", "us-east-2"});
  ASSERT_EQ(configured.code, 0) << configured.err;
  EXPECT_THAT(configured.out, MatchesRegex("Profile dev signs in to " + std::string(kRole) +
                                           " as .* in local\\.\n  added \\[profile dev\\] to " +
                                           home_.Join(".aws/config") + "\n"));
  EXPECT_EQ(configured.err, "Run qo aws login dev to load credentials.\n");
  // The whole file is compared, not a part of it, so an extra section or setting would fail the
  // test.
  EXPECT_EQ(Config(), "[profile dev]\n# Added by qo aws configure\ncredential_process = " +
                          QoDevelopBinary() + " aws credential-process dev\nregion = us-east-2\n");
  // The AWS CLI reads the value back, which shows that its own parser finds the profile and the
  // setting in the file qo wrote.
  QoResult get = AWSCLI({"configure", "get", "credential_process", "--profile", "dev"});
  EXPECT_EQ(get.out, QoDevelopBinary() + " aws credential-process dev\n") << get.err;

  // Again: nothing changes.
  QoResult again = Run({"aws", "configure", "dev", "--app", Ref("open/aws-saml"),
                        "--region", "us-east-2", "--output", "json"});
  ASSERT_EQ(again.code, 0) << again.err;
  // A second run with the same settings has nothing to report. The check wants null here, so an
  // empty list would fail it.
  EXPECT_EQ(nlohmann::json::parse(again.out)["changes"], nullptr);

  // Nothing cached yet.
  QoResult miss = Run({"aws", "credential-process", "dev"});
  // Configure writes the profile but loads no keys. Asking for them fails with the command to run,
  // and the message goes to stderr, apart from the JSON that a successful call prints on stdout.
  EXPECT_EQ(miss.code, 1);
  EXPECT_EQ(miss.err, "qo: no AWS session for profile dev: run qo aws login dev\n");

  QoResult login = Run({"aws", "login", "dev", "--no-input", "--reason", "r"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, StartsWith("Profile dev has AWS credentials for " + std::string(kRole) +
                                    " until "));
  nlohmann::json sts = fake_.Control("GET", "/sts/state");
  // An ASSERT, because the lines below index the first call and must not run on an empty list.
  ASSERT_EQ(sts["calls"].size(), 1u) << sts.dump();
  const nlohmann::json& call = sts["calls"][0];
  EXPECT_EQ(call["action"], "AssumeRoleWithSAML");
  // No --duration was given, so the 3600 seconds are the length that applies when the user does
  // not choose one.
  EXPECT_EQ(call["form"]["DurationSeconds"], "3600");
  EXPECT_EQ(call["form"]["RoleArn"], kRole);
  EXPECT_THAT(call["user_agent"].get<std::string>(), HasSubstr(" app/qo#"));
  // Copied into a string because sts is assigned again further down, after which call, a reference
  // into it, may no longer be used.
  std::string issued = sts["issued"][0]["access_key_id"];

  QoResult served = Run({"aws", "credential-process", "dev"});
  ASSERT_EQ(served.code, 0) << served.err;
  nlohmann::json creds = nlohmann::json::parse(served.out);
  EXPECT_EQ(creds["Version"], 1);
  EXPECT_EQ(creds["AccessKeyId"], issued);
  // The time must be UTC with whole seconds: ":05Z" at the end matches, ":05.123Z" does not.
  EXPECT_THAT(creds["Expiration"].get<std::string>(), MatchesRegex(".*T.*:[0-9][0-9]Z"));
  // nlohmann::json sorts its keys when it parses, so the order in which qo writes the members can
  // only be seen in the raw text.
  EXPECT_THAT(served.out, StartsWith("{\"Version\":1,\"AccessKeyId\":"));

  // The AWS CLI runs the credential process and signs with its keys.
  QoResult who = AWSCLI({"sts", "get-caller-identity", "--profile", "dev", "--endpoint-url",
                         StsURL(), "--ca-bundle", fake_.ca_file(), "--output", "json"});
  ASSERT_EQ(who.code, 0) << who.out << who.err;
  EXPECT_THAT(who.out, HasSubstr("arn:aws:sts::123456789012:assumed-role/deploy/Deployer/"));
  sts = fake_.Control("GET", "/sts/state");
  // The newest call is the CLI's own. Its signature is made with the secret key, so "ok" shows
  // that the secret was served intact, which the earlier check of the access key id alone could
  // not.
  EXPECT_EQ(sts["calls"].back()["sigv4"], "ok") << sts.dump();

  QoResult env = Run({"aws", "env", "dev", "--shell", "sh"});
  ASSERT_EQ(env.code, 0) << env.err;
  EXPECT_THAT(env.out, StartsWith("export AWS_ACCESS_KEY_ID='" + issued + "'\n"));

  QoResult status = Run({"status"});
  EXPECT_THAT(status.out, HasSubstr("dev")) << status.err;

  // The profile was configured as dev. Its name is matched without regard to case, and the message
  // gives the configured spelling.
  QoResult out = Run({"aws", "logout", "DEV"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Dropped the AWS session of profile dev.\n");
  QoResult none = Run({"aws", "logout", "dev", "--output", "json"});
  ASSERT_EQ(none.code, 0) << none.err;
  // Dropping nothing is a success and not an error: the JSON form says so with null, the text form
  // with a note on stderr.
  EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::parse(R"({"dropped": null})"));
  QoResult none_text = Run({"aws", "logout"});
  EXPECT_EQ(none_text.err, "No AWS session to drop.\n");
}

// An OIDC app: the fake's JWT carries the layout's claims for the person,
// STS takes it with the source identity as the session name, and the AWS
// CLI signs with the keys.
TEST_F(AWSTest, OIDCLogin) {
  PutFixture("open/aws-oidc", "aws_oidc_app");
  ASSERT_EQ(Configure("dev", "open/aws-oidc"), "");
  QoResult login = Run({"aws", "login", "dev", "--no-input", "--tag", "team=core"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, StartsWith("Profile dev has AWS credentials for " +
                                    std::string(kDevRole) + " until "));

  nlohmann::json signins = SignIns();
  ASSERT_EQ(signins.size(), 1u);
  // The tag is sent under the name of the app's field, session_tag_1, and not under its key, team.
  // The tag env is not sent at all. The empty oidc member tells which kind of sign-in is asked
  // for.
  EXPECT_EQ(signins[0]["request"]["base"]["input"], nlohmann::json::parse(R"({
      "values": [{"name": "session_duration", "durationValue": {"value": "3600s"}},
                 {"name": "session_tag_1", "stringValue": {"value": "core"}}],
      "oidc": {}})"));
  // The token that the fake released for this request. It is kept for the comparison with the one
  // STS received further down, which shows that qo passed it on unchanged.
  const std::string token = Released(signins[0]).oidc().token();
  nlohmann::json claims = Claims(token);
  EXPECT_EQ(claims["aud"], "sts.amazonaws.com");
  EXPECT_EQ(claims["https://aws.amazon.com/source_identity"], "dev@example.test");
  EXPECT_EQ(claims["https://aws.amazon.com/roles"], nlohmann::json::array({kDevRole}));
  nlohmann::json tags = claims["https://aws.amazon.com/tags"]["principal_tags"];
  EXPECT_EQ(tags["team"], nlohmann::json::array({"core"}));
  // The request above held no value for env, so "dev" comes from the app and not from the command
  // line.
  EXPECT_EQ(tags["env"], nlohmann::json::array({"dev"}));
  EXPECT_EQ(tags["QuelloraTokenId"], nlohmann::json::array({claims["jti"]}));
  EXPECT_GT(claims["exp"].get<int64_t>(), claims["iat"].get<int64_t>());

  nlohmann::json calls = STSCalls();
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["action"], "AssumeRoleWithWebIdentity");
  // The session name is taken from the token's source identity claim, checked above, and it
  // returns as the last part of the caller's ARN below.
  EXPECT_EQ(calls[0]["form"]["RoleSessionName"], "dev@example.test");
  EXPECT_EQ(calls[0]["form"]["RoleArn"], kDevRole);
  EXPECT_EQ(calls[0]["form"]["WebIdentityToken"], token);
  EXPECT_EQ(calls[0]["form"]["DurationSeconds"], "3600");

  QoResult who = AWSCLI({"sts", "get-caller-identity", "--profile", "dev", "--endpoint-url",
                         StsURL(), "--ca-bundle", fake_.ca_file(), "--output", "json"});
  ASSERT_EQ(who.code, 0) << who.out << who.err;
  EXPECT_EQ(nlohmann::json::parse(who.out)["Arn"],
            "arn:aws:sts::123456789012:assumed-role/dev/dev@example.test");
}

// A SAML app with settable tags: the values and reason sent, the assertion
// traded byte for byte, the session it names.
TEST_F(AWSTest, SAMLLoginWithTags) {
  PutFixture("open/aws-saml", "aws_saml_app");
  ASSERT_EQ(Configure("dev", "open/aws-saml"), "");
  QoResult login = Run({"aws", "login", "dev", "--no-input", "--reason", "r", "--tag",
                        "team=core", "--output", "json"});
  ASSERT_EQ(login.code, 0) << login.err;
  nlohmann::json session = nlohmann::json::parse(login.out);
  EXPECT_EQ(session["profile"], "dev");
  EXPECT_EQ(session["role_arn"], kDevRole);
  EXPECT_EQ(session["account"], "dev@example.test");

  nlohmann::json signins = SignIns();
  ASSERT_EQ(signins.size(), 1u);
  const nlohmann::json& request = signins[0]["request"]["base"];
  // As in the OIDC login, the tag goes out under its field name; an empty saml2 member asks for a
  // SAML response this time.
  EXPECT_EQ(request["input"], nlohmann::json::parse(R"({
      "values": [{"name": "session_duration", "durationValue": {"value": "3600s"}},
                 {"name": "session_tag_1", "stringValue": {"value": "core"}}],
      "saml2": {}})"));
  EXPECT_EQ(request["options"]["justification"], "r");
  const std::string xml = Released(signins[0]).saml2().saml_response_xml();
  EXPECT_THAT(xml, HasSubstr("<saml:SubjectConfirmationData NotOnOrAfter=\""));
  EXPECT_THAT(xml, HasSubstr("<saml:Conditions NotBefore="));
  // Each entry starts inside the attribute's name and runs on to its value, so a right value under
  // a wrong attribute fails. The closing "<" ends the value: "3600<" would not match 36000. The
  // Role value holds two ARNs with a comma between them, the role first and then the provider.
  for (const char* attribute : {"Role\">\n        <saml:AttributeValue>" 
                                "arn:aws:iam::123456789012:role/dev,"
                                "arn:aws:iam::123456789012:saml-provider/qo<",
                                "RoleSessionName\">\n        <saml:AttributeValue>dev@example.test<",
                                "SessionDuration\">\n        <saml:AttributeValue>3600<",
                                "PrincipalTag:team\">\n        <saml:AttributeValue>core<",
                                "PrincipalTag:env\">\n        <saml:AttributeValue>dev<"}) {
    EXPECT_THAT(xml, HasSubstr("Name=\"https://aws.amazon.com/SAML/Attributes/" +
                               std::string(attribute)));
  }

  nlohmann::json calls = STSCalls();
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["action"], "AssumeRoleWithSAML");
  // The released XML is encoded again and compared as a whole, so a single changed space or a
  // rewritten element would show.
  EXPECT_EQ(calls[0]["form"]["SAMLAssertion"], Base64Encode(xml));
  // STS takes the provider as a field of its own; it is the second ARN of the assertion's Role
  // attribute.
  EXPECT_EQ(calls[0]["form"]["PrincipalArn"], "arn:aws:iam::123456789012:saml-provider/qo");
  EXPECT_EQ(calls[0]["form"]["RoleArn"], kDevRole);
  nlohmann::json issued = fake_.Control("GET", "/sts/state")["issued"];
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0]["arn"], "arn:aws:sts::123456789012:assumed-role/dev/dev@example.test");
}

// A trade that fails ends the request with why, and caches nothing; two
// throttled answers are tried again after 1 s and 2 s.
TEST_F(AWSTest, FailedTrades) {
  // The records under demo/ wait for approval, while those under open/ in the other tests sign in
  // at once. dev uses SAML and ci uses OIDC, so a case picks the kind of trade by its profile.
  PutFixture("demo/aws-saml", "aws_saml_app");
  PutFixture("demo/aws-oidc", "aws_oidc_app");
  ASSERT_EQ(Configure("dev", "demo/aws-saml"), "");
  ASSERT_EQ(Configure("ci", "demo/aws-oidc"), "");
  // A well-formed answer that has a secret, a token and an expiration but no AccessKeyId. It is
  // sent with status 200, so the missing member has to be noticed in the body.
  const std::string no_keys =
      "<AssumeRoleWithSAMLResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<AssumeRoleWithSAMLResult><Credentials><SecretAccessKey>s</SecretAccessKey>"
      "<SessionToken>t</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
      "</Credentials></AssumeRoleWithSAMLResult></AssumeRoleWithSAMLResponse>";
  // One failing trade: how the fake shapes the sign-in, what STS answers, the reason expected and
  // how many calls reach STS. A ttl_s of 0 means that the case sets no lifetime.
  struct Case {
    std::string profile;
    std::string mode;            // of the fake's sign-in outputs
    nlohmann::json sts_answers;  // scripted before the trade
    std::string reason;          // after "request <id> failed: "
    size_t sts_calls;
    int ttl_s = 0;               // the sign-in's lifetime in the mode "ttl"
  };
  const nlohmann::json throttled = {{"code", "Throttling"}, {"message", "slow down"}};
  // The number of STS calls shows where a case stops. 0 means that the sign-in itself was turned
  // down before STS was asked, 1 that STS's answer was final, and 3 that throttling was retried
  // until time ran out. Reasons are matched as part of the output, so "decoding the sign-in: "
  // leaves the detail after it open.
  const Case cases[] = {
      {"dev", "ok", {{{"code", "ExpiredTokenException"}, {"message", "late"}}},
       "AWS refused the sign-in (run qo aws login dev again): sts:AssumeRoleWithSAML: api "
       "error ExpiredTokenException: late",
       1},
      {"ci", "no-source-identity", nlohmann::json::array(),
       "AWS refused the sign-in (run qo aws login ci again): the app's token carries no AWS "
       "source identity",
       0},
      {"ci", "numeric-source-identity", nlohmann::json::array(),
       "AWS refused the sign-in (run qo aws login ci again): the app's token carries no AWS "
       "source identity",
       0},
      {"ci", "two-part", nlohmann::json::array(),
       "AWS refused the sign-in (run qo aws login ci again): the app's token is not a JWT", 0},
      {"dev", "neither", nlohmann::json::array(),
       "the sign-in carries neither a SAML response nor a token", 0},
      {"dev", "garbage", nlohmann::json::array(), "decoding the sign-in: ", 0},
      // Throttled at 0, 1 and 3 s: the response's NotOnOrAfter, 6 s away,
      // leaves no room for the wait of 4 s.
      {"dev", "ttl", {throttled, throttled, throttled},
       "AWS refused the sign-in (run qo aws login dev again): sts:AssumeRoleWithSAML: api "
       "error Throttling: slow down",
       3, 6},
      {"dev", "ok", {{{"status", 200}, {"body", no_keys}}},
       "AWS refused the sign-in (run qo aws login dev again): sts:AssumeRoleWithSAML returned "
       "no credentials",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.reason);
    nlohmann::json mode = {{"mode", c.mode}};
    if (c.ttl_s != 0) mode["ttl_s"] = c.ttl_s;
    fake_.Control("POST", "/signin-app", mode);
    // The cases without answers expect no STS call. The others script exactly as many answers as
    // they expect calls, 1, 3 and 1, so none is left over for the next case.
    if (!c.sts_answers.empty()) {
      fake_.Control("POST", "/sts/script", {{"answers", c.sts_answers}});
    }
    // Calls of earlier cases are still in the list, so only the difference counts.
    size_t before = STSCalls().size();
    // The request is left open so that the trade runs after the approval, and its failure reaches
    // the user through the ticket watch.
    const std::string ticket =
        Pending({"aws", "login", c.profile, "--no-input", "--tag", "team=core"});
    ASSERT_FALSE(ticket.empty());
    fake_.Control("POST", "/tickets/" + ticket + "/approve");
    // A ticket id may begin with a dash, as its alphabet includes one; "--" keeps it from being
    // read as a flag.
    QoResult watch = Run({"vault", "ticket", "watch", "--", ticket});
    EXPECT_EQ(watch.code, 1);
    // (A trade that takes its time shows the waiting note first.)
    EXPECT_THAT(watch.err, HasSubstr("qo: request " + ticket + " failed: " + c.reason));
    EXPECT_EQ(STSCalls().size() - before, c.sts_calls);
    // A failed trade must leave no keys behind. The cases share two profiles, so a session cached
    // by one of them would also show up here in a later one.
    QoResult served = Run({"aws", "credential-process", c.profile});
    EXPECT_EQ(served.err, "qo: no AWS session for profile " + c.profile +
                              ": run qo aws login " + c.profile + "\n");
  }

  // Throttled twice, then keys: the daemon tries again after 1 s and 2 s.
  fake_.Control("POST", "/signin-app", {{"mode", "ok"}});
  // Two answers are scripted and the third call gets the fake's normal reply with keys, which
  // makes the three calls counted below.
  fake_.Control("POST", "/sts/script",
                {{"answers", {{{"code", "Throttling"}, {"message", "slow down"}},
                              {{"code", "Throttling"}, {"message", "slow down"}}}}});
  size_t before = STSCalls().size();
  const std::string ticket = Pending({"aws", "login", "dev", "--no-input", "--tag", "team=core"});
  ASSERT_FALSE(ticket.empty());
  fake_.Control("POST", "/tickets/" + ticket + "/approve");
  QoResult watch = Run({"vault", "ticket", "watch", "--", ticket});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_THAT(watch.out, StartsWith("Profile dev has AWS credentials for " +
                                    std::string(kDevRole) + " until "));
  EXPECT_EQ(STSCalls().size() - before, 3u);
  std::string log = DaemonLog();
  // A log line is the message, a tab and then its fields as JSON. The start of it, with this
  // ticket's id, is shared by both searches, so retries of other tickets do not match.
  const std::string retry = "trading an AWS sign-in failed: qo tries again\t{\"ticket\": \"" +
                            ticket + "\", \"retry_in\": ";
  size_t first = log.find(retry + "\"1s\"}");
  ASSERT_NE(first, std::string::npos) << log;
  // The search starts at the first match, so the wait of 2 s has to come after the wait of 1 s in
  // the log.
  EXPECT_NE(log.find(retry + "\"2s\"}", first), std::string::npos) << log;
  EXPECT_EQ(Run({"aws", "credential-process", "dev"}).code, 0);
}

TEST_F(AWSTest, Refusals) {
  Put("open/aws-saml", App("aws_saml"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // These are turned down before anything is written. The region with a line break matters because
  // the region becomes a line of .aws/config, where a break would start another line; the message
  // shows it escaped, as \n.
  const Case cases[] = {
      {{"aws", "configure", "dev"}, "qo: --app is required: the connected app's reference\n"},
      {{"aws", "configure", "x y", "--app", "y"},
       "qo: profile name \"x y\": use 1 to 64 letters, digits, dots, dashes or underscores\n"},
      {{"aws", "configure", "dev", "--app", Ref("open/aws-saml"), "--region", "us-east-1\nx"},
       "qo: --region \"us-east-1\\nx\" is not an AWS region name\n"},
      {{"aws", "configure", "dev", "--app", Ref("open/aws-saml"), "--role", "arn:other"},
       "qo: the app signs in to " + std::string(kRole) + ", not arn:other\n"},
      {{"aws", "login", "dev"}, "qo: no AWS profile \"dev\": run qo aws configure dev --app <ref>\n"},
  };
  for (const Case& c : cases) {
    QoResult r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // This has to come before the Configure below, which creates the file.
  EXPECT_TRUE(ReadFile(home_.Join(".aws/config")).empty());
  ASSERT_EQ(Configure("dev", "open/aws-saml"), "");
  // Login does not switch accounts: a profile belongs to the one it was configured with, and
  // another --account is an error. credential-process, in contrast, goes by the profile's account
  // and ignores the option.
  QoResult other = Run({"aws", "login", "dev", "--account", "other", "--no-input"});
  EXPECT_EQ(other.code, 1);
  EXPECT_THAT(other.err, MatchesRegex("qo: profile dev signs in as .* in local\\. Run qo aws "
                                      "configure dev --app <ref> to change it\n"));
  // The 90 seconds are echoed as 1m30s, the normalized form, and lie under the lower limit of 15
  // minutes.
  QoResult duration = Run({"aws", "login", "dev", "--duration", "90s", "--no-input"});
  EXPECT_EQ(duration.err,
            "qo: 1m30s is outside this app's limits: whole minutes from 15m0s to 12h0m0s\n");
  QoResult tag = Run({"aws", "login", "dev", "--tag", "team", "--no-input"});
  EXPECT_EQ(tag.err, "qo: --tag \"team\": use key=value\n");
  // Here open is the folder that holds aws-saml, not a record that can be signed in to.
  QoResult folder = Run({"aws", "configure", "x", "--app", Ref("open")});
  EXPECT_EQ(folder.err, "qo: " + Ref("open") + " is not a connected app\n");

  // A refused trade fails the request with STS's answer; no session.
  fake_.Control("POST", "/sts/script",
                {{"answers", {{{"code", "ExpiredTokenException"}, {"message", "late"}}}}});
  // This app needs no approval, so login waits for the trade itself and reports the failure
  // directly, with no ticket to watch.
  QoResult refused = Run({"aws", "login", "dev", "--no-input"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("AWS refused the sign-in (run qo aws login dev again): "
                        "sts:AssumeRoleWithSAML: api error ExpiredTokenException: late\n"));
}

// What login decides before it asks: a cached session with enough time
// left, the tags, the app's role since configure, the stored record.
TEST_F(AWSTest, LoginRules) {
  // The unchanged fixture is kept because the variants further down are copies of it, and the id
  // is kept to tell this record from one that later takes its path.
  nlohmann::json app = Fixture("aws_saml_app");
  const std::string id = PutBody("open/aws-saml", app);
  ASSERT_EQ(Configure("dev", "open/aws-saml"), "");
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // The second case sets env, which the app allows, and still fails because team is missing. In
  // the last one 12h1m is a minute over the upper limit, while its tag is valid, so the duration
  // alone is at fault.
  const Refusal refusals[] = {
      {{"--tag", "x=1"}, "qo: --tag x: the app lets a sign-in set only team, env\n"},
      {{"--tag", "env=prod"}, "qo: --tag team=<value> is required by this app\n"},
      {{"--tag", "team=a", "--tag", "team=b"}, "qo: --tag team is set twice\n"},
      {{"--tag", "team=core", "--duration", "12h1m"},
       "qo: 12h1m0s is outside this app's limits: whole minutes from 15m0s to 12h0m0s\n"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"aws", "login", "dev", "--no-input"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    QoResult got = Run(args);
    EXPECT_EQ(got.code, 1) << r.err;
    EXPECT_EQ(got.err, r.err);
  }
  // The refusals were decided locally: no sign-in request reached the service.
  EXPECT_TRUE(SignIns().empty());

  const std::vector<std::string> login = {"aws", "login", "dev", "--no-input", "--tag",
                                          "team=core"};
  // Works on a copy of login, so extra flags such as --force do not stay for the calls after it.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = login;
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  };
  // 11 minutes left: kept; --force, or 9 minutes left: a new request.
  fake_.Control("POST", "/sts/lifetime", {{"seconds", 660}});
  ASSERT_EQ(Run(login).code, 0);
  QoResult kept = Run(login);
  ASSERT_EQ(kept.code, 0) << kept.err;
  // The note goes to stderr while stdout carries the same line as after a new login, so a script
  // reads one format in both cases.
  EXPECT_THAT(kept.err, MatchesRegex("Profile dev has a session until [^\n]+\\. Use --force to "
                                     "request a new one\\.\n"));
  EXPECT_THAT(kept.out, StartsWith("Profile dev has AWS credentials for " +
                                   std::string(kDevRole) + " until "));
  EXPECT_EQ(STSCalls().size(), 1u);
  ASSERT_EQ(with({"--force"}).code, 0);
  EXPECT_EQ(STSCalls().size(), 2u);
  // The lifetime applies to keys issued from now on, so --force is needed to replace those of 11
  // minutes. That is the third trade. Its keys last 9 minutes, too short to keep, so the plain
  // login after it makes the fourth.
  fake_.Control("POST", "/sts/lifetime", {{"seconds", 540}});
  ASSERT_EQ(with({"--force"}).code, 0);
  ASSERT_EQ(Run(login).code, 0);
  EXPECT_EQ(STSCalls().size(), 4u);
  fake_.Control("POST", "/sts/lifetime", {{"seconds", nullptr}});

  // The profile keeps its record when it is renamed and another takes its
  // path.
  ASSERT_EQ(Run({"vault", "rename", Ref("open/aws-saml"), "aws-saml-old"}).code, 0);
  // A copy whose first field, the role, has another fixed value. It is stored twice: at the path
  // that the rename has freed, and then over the renamed record.
  nlohmann::json other = app;
  other["params"]["fields"][0]["stringField"]["fixed"]["value"] =
      "arn:aws:iam::123456789012:role/other";
  PutBody("open/aws-saml", other);
  QoResult renamed = with({"--force"});
  ASSERT_EQ(renamed.code, 0) << renamed.err;
  // The request names the first record's id although its old path now leads to another app, so the
  // profile follows the record and not the path.
  EXPECT_EQ(SignIns().back()["request"]["base"]["appId"], id);

  // The app's role changed since configure.
  PutBody("open/aws-saml-old", other);
  // The record that the profile is tied to now names another role. Login stops and asks for a new
  // configure instead of signing in to a role that the user did not choose, and --force does not
  // get past that.
  QoResult changed = with({"--force"});
  EXPECT_EQ(changed.code, 1);
  EXPECT_EQ(changed.err,
            "qo: the app now signs in to arn:aws:iam::123456789012:role/other, not " +
                std::string(kDevRole) + ": run qo aws configure dev again\n");

  // A Role attribute spelled out, without a provider field.
  nlohmann::json spelled = app;
  // The provider ARN now stands only inside the fixed text of the Role attribute, and erasing
  // field 1 takes away its field. Configure does not pick the ARN out of the text, so it refuses
  // the app.
  spelled["params"]["saml2"]["layout"]["attributes"][0]["value"] = {
      {"parts", {{{"text", std::string(kDevRole) + ",arn:aws:iam::123456789012:saml-provider/qo"}}}}};
  spelled["params"]["fields"].erase(1);
  PutBody("open/x", spelled);
  QoResult x = Run({"aws", "configure", "x", "--app", Ref("open/x")});
  EXPECT_EQ(x.code, 1);
  EXPECT_EQ(x.err, "qo: " + Ref("open/x") + ": the connected app has no SAML provider ARN\n");
}

// At a terminal the form asks for the duration among the app's steps and
// the reason; the session is stored with its members in order, and qo
// status and the ticket list name it.
TEST_F(AWSTest, TheFormTheStoredSessionAndTheListings) {
  PutFixture("open/aws-saml", "aws_saml_app");
  ASSERT_EQ(Configure("dev", "open/aws-saml"), "");
  // Run has no terminal, so the form needs a pseudo-terminal. The environment is spelled out with
  // the same home and state directory, so that this qo finds the account and the profile set up
  // above.
  auto run = PtyRun::Develop({"aws", "login", "dev", "--tag", "team=core"},
                             {{"HOME", home_.path()}, {"USER", "dev"},
                              {"QO_STATE_DIR", state_.path()}, {"TZ", "UTC"}});
  // Input is typed only once its prompt is on the screen. The tag was given as a flag, so the
  // duration is the first thing waited for.
  ASSERT_TRUE(run->WaitFor("Choose 1-")) << run->Screen();
  EXPECT_THAT(run->Screen(),
              HasSubstr("How long do you need access to AWS profile dev?\n  " +
                        std::string(kDevRole) +
                        "\n  1) 15m\n  2) 30m\n  3) 1h  (selected)\n  4) 2h\n  5) 4h\n"
                        "  6) 8h\n  7) 12h\n"));
  // The second choice, 30m, differs from the preselected 1h, so the 1800 seconds checked below can
  // only come from the typed answer.
  run->Type("2");
  ASSERT_TRUE(run->WaitFor("Reason\n")) << run->Screen();
  run->Type("why");
  EXPECT_EQ(run->Wait(), 0) << run->Screen();
  nlohmann::json signins = SignIns();
  ASSERT_EQ(signins.size(), 1u);
  // 30 minutes are 1800 seconds: written as the duration "1800s" in the request to the service and
  // as the plain number "1800" in the one to STS.
  EXPECT_EQ(signins[0]["request"]["base"]["input"]["values"][0]["durationValue"]["value"],
            "1800s");
  EXPECT_EQ(signins[0]["request"]["base"]["options"]["justification"], "why");
  EXPECT_EQ(STSCalls()[0]["form"]["DurationSeconds"], "1800");

  // ordered_json keeps the members as they were stored. With plain json they would come out
  // sorted, and the comparisons of order below would say nothing about the store.
  nlohmann::ordered_json entry = OpenStoreEntry(state_.path(), "aws/dev");
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "account_id", "account_name", "vault_id",
                                            "app_id", "role_arn", "credentials"}));
  std::vector<std::string> credential_keys;
  for (const auto& [key, value] : entry["credentials"].items()) credential_keys.push_back(key);
  EXPECT_EQ(credential_keys, (std::vector<std::string>{"access_key_id", "secret_access_key",
                                                       "session_token", "expiration"}));
  EXPECT_EQ(entry["profile"], "dev");
  EXPECT_EQ(entry["account_name"], "dev@example.test");
  EXPECT_EQ(entry["vault_id"], kVault);
  EXPECT_EQ(entry["role_arn"], kDevRole);
  EXPECT_EQ(entry["credentials"]["access_key_id"],
            fake_.Control("GET", "/sts/state")["issued"][0]["access_key_id"]);

  QoResult status = Run({"status"});
  EXPECT_THAT(status.out, HasSubstr("aws        dev  " + std::string(kDevRole) + "  until "))
      << status.out;

  // A login that waits for approval is listed as the profile's sign-in.
  PutFixture("demo/aws-oidc", "aws_oidc_app");
  ASSERT_EQ(Configure("ci", "demo/aws-oidc"), "");
  // A second profile is used so that the waiting request is told apart from dev, which already has
  // a session.
  const std::string ticket = Pending({"aws", "login", "ci", "--no-input", "--tag", "team=core"});
  ASSERT_FALSE(ticket.empty());
  QoResult list = Run({"vault", "ticket", "list"});
  EXPECT_THAT(list.out, HasSubstr("AWS sign-in for profile ci")) << list.out;
  fake_.Control("POST", "/tickets/" + ticket + "/approve");
  QoResult watch = Run({"vault", "ticket", "watch", "--", ticket});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_THAT(watch.out, StartsWith("Profile ci has AWS credentials for " +
                                    std::string(kDevRole) + " until "));
  // One trade for dev through the form and one for ci after its approval; listing and watching
  // added none.
  EXPECT_EQ(STSCalls().size(), 2u);
}
// Serving: the profile's own account whatever --account says, only for the
// profile's settings, not once expired; the shells' lines; what logout and
// auth logout drop.
TEST_F(AWSTest, ServingAndDropping) {
  PutFixture("open/aws-saml", "aws_saml_app");
  PutFixture("demo/aws-oidc", "aws_oidc_app");
  ASSERT_EQ(Configure("dev", "open/aws-saml"), "");
  ASSERT_EQ(Run({"aws", "login", "dev", "--no-input", "--tag", "team=core"}).code, 0);
  // The option names an account that is not signed in, and the keys served are still those issued
  // to the profile's own.
  QoResult other = Run({"aws", "credential-process", "dev", "--account", "other"});
  ASSERT_EQ(other.code, 0) << other.err;
  std::string issued = fake_.Control("GET", "/sts/state")["issued"][0]["access_key_id"];
  EXPECT_EQ(nlohmann::json::parse(other.out)["AccessKeyId"], issued);

  struct Shell {
    std::string name;
    std::string first;  // the first line
  };
  // Each shell has its own syntax and quoting for setting a variable, and the line is compared up
  // to its newline, so fish's closing semicolon counts as well.
  const Shell shells[] = {
      {"sh", "export AWS_ACCESS_KEY_ID='" + issued + "'\n"},
      {"fish", "set -gx AWS_ACCESS_KEY_ID '" + issued + "';\n"},
      {"powershell", "$Env:AWS_ACCESS_KEY_ID = '" + issued + "'\n"},
      {"cmd", "set \"AWS_ACCESS_KEY_ID=" + issued + "\"\n"},
  };
  for (const Shell& sh : shells) {
    QoResult env = Run({"aws", "env", "dev", "--shell", sh.name});
    ASSERT_EQ(env.code, 0) << sh.name << env.err;
    EXPECT_THAT(env.out, StartsWith(sh.first)) << sh.name;
  }
  // A shell name that is not supported is an error and not treated as sh. Just the prefix is
  // checked, which leaves the wording free.
  QoResult zsh = Run({"aws", "env", "dev", "--shell", "zsh"});
  EXPECT_EQ(zsh.code, 1);
  EXPECT_THAT(zsh.err, StartsWith("qo: ")) << zsh.err;

  // The cached session was made for another role than the profile now names.
  std::string profiles = home_.Join(".config/qo/aws-profiles.json");
  std::string text = ReadFile(profiles);
  size_t at = text.find(kDevRole);
  ASSERT_NE(at, std::string::npos) << text;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the next qo command reads the file.
  std::ofstream(profiles, std::ios::binary | std::ios::trunc)
      << text.replace(at, std::string(kDevRole).size(), "arn:aws:iam::123456789012:role/ops");
  QoResult moved = Run({"aws", "credential-process", "dev"});
  EXPECT_EQ(moved.code, 1);
  EXPECT_EQ(moved.err,
            "qo: the AWS session of profile dev is for other settings than the profile's: run "
            "qo aws login dev\n");
  // Puts the app's own role back into the profile, which the login below needs.
  ASSERT_EQ(Configure("dev", "open/aws-saml"), "");

  // Two seconds of keys: then no session, though it is still listed.
  fake_.Control("POST", "/sts/lifetime", {{"seconds", 2}});
  // There is no --force here, yet new keys must be issued: had the earlier session been kept, its
  // longer lifetime would outlast the sleep and the check after it would fail.
  ASSERT_EQ(Run({"aws", "login", "dev", "--no-input", "--tag", "team=core"}).code, 0);
  // One second longer than the keys live, so they have expired when they are asked for.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  QoResult expired = Run({"aws", "credential-process", "dev"});
  EXPECT_EQ(expired.code, 1);
  EXPECT_EQ(expired.err, "qo: no AWS session for profile dev: run qo aws login dev\n");
  fake_.Control("POST", "/sts/lifetime", {{"seconds", nullptr}});

  // A waiting sign-in of the profile is cancelled by its logout.
  ASSERT_EQ(Configure("ci", "demo/aws-oidc"), "");
  const std::string ticket = Pending({"aws", "login", "ci", "--no-input", "--tag", "team=core"});
  ASSERT_FALSE(ticket.empty());
  QoResult none = Run({"aws", "logout", "ci"});
  // A waiting sign-in is not a session, so the message says that there was none, although the open
  // request is cancelled as the next check shows. Otherwise a later approval could still load keys
  // for a profile just logged out.
  EXPECT_EQ(none.err, "No AWS session to drop.\n");
  EXPECT_EQ(fake_.Control("GET", "/tickets/" + ticket)["cancel_reason"],
            "qo aws logout or configure dropped the profile's session");

  QoResult logout = Run({"auth", "logout"});
  ASSERT_EQ(logout.code, 0) << logout.err;
  // dev is named although its keys have expired, since the session was still stored. ci is not,
  // because its sign-in never got as far as a session.
  EXPECT_THAT(logout.out, HasSubstr("Dropped AWS sessions: dev\n"));
}
}  // namespace
}  // namespace qo::testing
