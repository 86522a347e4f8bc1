// qo aws against the local fake of the service and its STS: configure
// writes ~/.aws/config as the AWS CLI reads it, login trades the released
// SAML response at STS and caches the keys, credential-process serves them
// to the AWS CLI, whose signed call the fake checks, and logout drops them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>

#include "base/base64.h"
#include "quellora/enclaveservices/connectedapp/v1/connected_app_params.pb.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kRole = "arn:aws:iam::123456789012:role/deploy/Deployer";

cav1::ConnectedAppParams App(const std::string& name) {
  cav1::ConnectedAppParams params;
  std::string text =
      ReadFile(std::string(QO_SOURCE_DIR) + "/tests/connectedapp/fixtures/" + name + ".txtpb");
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &params)) << name;
  return params;
}

class AWSTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    ASSERT_EQ(Run({"config", "set", "server.sts_url", StsURL()}).code, 0);
  }
  std::string StsURL() { return fake_.url() + "/sts"; }
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  QoResult Run(std::vector<std::string> args) { return Dev(std::move(args), {{"TZ", "UTC"}}); }
  void Put(const std::string& path, const cav1::ConnectedAppParams& params) {
    fake_.Control("POST", "/records",
                  {{"path", Ref(path)},
                   {"kind", "connected-app"},
                   {"params_b64", Base64Encode(params.SerializeAsString())}});
  }
  // The AWS CLI as the account that runs qo, in its home, never reaching
  // an AWS host or the instance metadata.
  QoResult AWSCLI(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "HOME=" + home_.path(),
                                     "QO_STATE_DIR=" + state_.path(), "USER=dev", "TZ=UTC",
                                     "PATH=/usr/bin:/bin", "AWS_EC2_METADATA_DISABLED=true",
                                     "/usr/bin/aws"};
    // The credential process is qo-develop, built with the sanitizers.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) {
        argv.insert(argv.end() - 1, std::string(name) + "=" + v);
      }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunArgv(AsQoUser(argv), {});
  }
  std::string Config() { return ReadFile(home_.Join(".aws/config")); }
};

TEST_F(AWSTest, ConfigureLoginServeAndLogout) {
  Put("open/aws-saml", App("aws_saml"));
  QoResult configured = Run({"aws", "configure", "dev", "--app", Ref("open/aws-saml"),
                             "--region", "us-east-2"});
  ASSERT_EQ(configured.code, 0) << configured.err;
  EXPECT_THAT(configured.out, MatchesRegex("Profile dev signs in to " + std::string(kRole) +
                                           " as .* in local\\.\n  added \\[profile dev\\] to " +
                                           home_.Join(".aws/config") + "\n"));
  EXPECT_EQ(configured.err, "Run qo aws login dev to load credentials.\n");
  EXPECT_EQ(Config(), "[profile dev]\n# Added by qo aws configure\ncredential_process = " +
                          QoDevelopBinary() + " aws credential-process dev\nregion = us-east-2\n");
  QoResult get = AWSCLI({"configure", "get", "credential_process", "--profile", "dev"});
  EXPECT_EQ(get.out, QoDevelopBinary() + " aws credential-process dev\n") << get.err;

  // Again: nothing changes.
  QoResult again = Run({"aws", "configure", "dev", "--app", Ref("open/aws-saml"),
                        "--region", "us-east-2", "--output", "json"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(again.out)["changes"], nullptr);

  // Nothing cached yet.
  QoResult miss = Run({"aws", "credential-process", "dev"});
  EXPECT_EQ(miss.code, 1);
  EXPECT_EQ(miss.err, "qo: no AWS session for profile dev: run qo aws login dev\n");

  QoResult login = Run({"aws", "login", "dev", "--no-input", "--reason", "r"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_THAT(login.out, StartsWith("Profile dev has AWS credentials for " + std::string(kRole) +
                                    " until "));
  nlohmann::json sts = fake_.Control("GET", "/sts/state");
  ASSERT_EQ(sts["calls"].size(), 1u) << sts.dump();
  const nlohmann::json& call = sts["calls"][0];
  EXPECT_EQ(call["action"], "AssumeRoleWithSAML");
  EXPECT_EQ(call["form"]["DurationSeconds"], "3600");
  EXPECT_EQ(call["form"]["RoleArn"], kRole);
  EXPECT_THAT(call["user_agent"].get<std::string>(), HasSubstr(" app/qo#"));
  std::string issued = sts["issued"][0]["access_key_id"];

  QoResult served = Run({"aws", "credential-process", "dev"});
  ASSERT_EQ(served.code, 0) << served.err;
  nlohmann::json creds = nlohmann::json::parse(served.out);
  EXPECT_EQ(creds["Version"], 1);
  EXPECT_EQ(creds["AccessKeyId"], issued);
  EXPECT_THAT(creds["Expiration"].get<std::string>(), MatchesRegex(".*T.*:[0-9][0-9]Z"));
  EXPECT_THAT(served.out, StartsWith("{\"Version\":1,\"AccessKeyId\":"));

  // The AWS CLI runs the credential process and signs with its keys.
  QoResult who = AWSCLI({"sts", "get-caller-identity", "--profile", "dev", "--endpoint-url",
                         StsURL(), "--ca-bundle", fake_.ca_file(), "--output", "json"});
  ASSERT_EQ(who.code, 0) << who.out << who.err;
  EXPECT_THAT(who.out, HasSubstr("arn:aws:sts::123456789012:assumed-role/deploy/Deployer/"));
  sts = fake_.Control("GET", "/sts/state");
  EXPECT_EQ(sts["calls"].back()["sigv4"], "ok") << sts.dump();

  QoResult env = Run({"aws", "env", "dev", "--shell", "sh"});
  ASSERT_EQ(env.code, 0) << env.err;
  EXPECT_THAT(env.out, StartsWith("export AWS_ACCESS_KEY_ID='" + issued + "'\n"));

  QoResult status = Run({"status"});
  EXPECT_THAT(status.out, HasSubstr("dev")) << status.err;

  QoResult out = Run({"aws", "logout", "DEV"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Dropped the AWS session of profile dev.\n");
  QoResult none = Run({"aws", "logout", "dev", "--output", "json"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::parse(R"({"dropped": null})"));
  QoResult none_text = Run({"aws", "logout"});
  EXPECT_EQ(none_text.err, "No AWS session to drop.\n");
}

// The fake's OIDC tokens carry none of the app's layout claims, so the
// trade stops at the missing source identity before any STS call.
TEST_F(AWSTest, OIDCTokenWithoutSourceIdentity) {
  Put("open/aws-oidc", App("aws_oidc"));
  ASSERT_EQ(Run({"aws", "configure", "ci", "--app", Ref("open/aws-oidc")}).code, 0);
  QoResult login = Run({"aws", "login", "ci", "--no-input", "--duration", "30m"});
  EXPECT_EQ(login.code, 1);
  EXPECT_THAT(login.err, HasSubstr("AWS refused the sign-in (run qo aws login ci again): the "
                                   "app's token carries no AWS source identity\n"));
  EXPECT_TRUE(fake_.Control("GET", "/sts/state")["calls"].empty());
  QoResult served = Run({"aws", "credential-process", "ci"});
  EXPECT_EQ(served.err, "qo: no AWS session for profile ci: run qo aws login ci\n");
}

TEST_F(AWSTest, Refusals) {
  Put("open/aws-saml", App("aws_saml"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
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
  EXPECT_TRUE(ReadFile(home_.Join(".aws/config")).empty());
  ASSERT_EQ(Run({"aws", "configure", "dev", "--app", Ref("open/aws-saml")}).code, 0);
  QoResult other = Run({"aws", "login", "dev", "--account", "other", "--no-input"});
  EXPECT_EQ(other.code, 1);
  EXPECT_THAT(other.err, MatchesRegex("qo: profile dev signs in as .* in local\\. Run qo aws "
                                      "configure dev --app <ref> to change it\n"));
  QoResult duration = Run({"aws", "login", "dev", "--duration", "90s", "--no-input"});
  EXPECT_EQ(duration.err,
            "qo: 1m30s is outside this app's limits: whole minutes from 15m0s to 12h0m0s\n");
  QoResult tag = Run({"aws", "login", "dev", "--tag", "team", "--no-input"});
  EXPECT_EQ(tag.err, "qo: --tag \"team\": use key=value\n");
  QoResult folder = Run({"aws", "configure", "x", "--app", Ref("open")});
  EXPECT_EQ(folder.err, "qo: " + Ref("open") + " is not a connected app\n");

  // A refused trade fails the request with STS's answer; no session.
  fake_.Control("POST", "/sts/script",
                {{"answers", {{{"code", "ExpiredTokenException"}, {"message", "late"}}}}});
  QoResult refused = Run({"aws", "login", "dev", "--no-input"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("AWS refused the sign-in (run qo aws login dev again): "
                        "sts:AssumeRoleWithSAML: api error ExpiredTokenException: late\n"));
}

}  // namespace
}  // namespace qo::testing
