#include "aws/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/io.h"
#include "base/timefmt.h"

namespace qo::aws {
namespace {

using ::testing::HasSubstr;

// Answers by method and URL; keeps the requests.
class Routes : public http::RequestSender {
 public:
  Result<http::Response> Send(const http::Request& request) override {
    sent.push_back(request);
    auto it = answers.find(request.method + " " + request.url);
    if (it == answers.end()) return Failf("Get {:?}: connection refused", request.url);
    http::Response r;
    r.status = it->second.first;
    r.body = std::make_unique<StringReader>(it->second.second);
    return r;
  }
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<http::Request> sent;
};

class ChainTest : public ::testing::Test {
 protected:
  ChainEnv Env() {
    ChainEnv env;
    env.getenv = [this](std::string_view name) {
      auto it = vars_.find(std::string(name));
      return it == vars_.end() ? std::string() : it->second;
    };
    env.home = home_;
    env.http = routes_;
    env.process = [this](const Context&, const std::string& command) -> Result<std::string> {
      commands_.push_back(command);
      return std::string(R"({"Version":1,"AccessKeyId":"AKPROC","SecretAccessKey":"sp","SessionToken":"tp"})");
    };
    env.now = [] { return *ParseRFC3339("2026-01-02T03:04:05Z"); };
    return env;
  }
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(home_ + "/" + name).parent_path());
    std::ofstream(home_ + "/" + name) << text;
  }
  void SetUp() override {
    home_ = ::testing::TempDir() + "/chain-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }

  std::string home_;
  std::map<std::string, std::string> vars_;
  std::shared_ptr<Routes> routes_ = std::make_shared<Routes>();
  std::vector<std::string> commands_;
};

TEST_F(ChainTest, RegionAndProfile) {
  Result<ChainConfig> none = LoadChain(Context::Background(), [&] {
    vars_["AWS_EC2_METADATA_DISABLED"] = "true";
    return Env();
  }());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no AWS region: set AWS_REGION");

  Write(".aws/config", "[default]\nregion = eu-west-1\n[profile  ci ]\nregion = eu-north-1\n"
                       "endpoint_url = https://sts.local/\n  nested = x\n");
  Result<ChainConfig> c = LoadChain(Context::Background(), Env());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->region, "eu-west-1");
  vars_["AWS_PROFILE"] = "ci";
  c = LoadChain(Context::Background(), Env());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->region, "eu-north-1");
  EXPECT_EQ(c->endpoint, "https://sts.local/");
  EXPECT_EQ(c->settings.count("nested"), 0u);
  vars_["AWS_DEFAULT_REGION"] = "us-west-1";
  vars_["AWS_ENDPOINT_URL_STS"] = "https://other/";
  c = LoadChain(Context::Background(), Env());
  EXPECT_EQ(c->region, "us-west-1");
  EXPECT_EQ(c->endpoint, "https://other/");

  // A profile of another tool's chain is refused by name.
  Write(".aws/config", "[profile sso]\nsso_session = corp\n[profile ec2]\nrole_arn = r\n"
                       "credential_source = Ec2InstanceMetadata\n");
  for (const char* key : {"sso_session", "credential_source"}) {
    vars_["AWS_PROFILE"] = key == std::string("sso_session") ? "sso" : "ec2";
    Result<ChainConfig> chained = LoadChain(Context::Background(), Env());
    ASSERT_FALSE(chained) << key;
    EXPECT_THAT(chained.error().Text(), HasSubstr(key));
  }

  // A named profile that neither file holds is refused, not passed over to
  // the next source; "default" may be absent.
  Write(".aws/credentials", "[ci]\naws_access_key_id = AK\n");
  vars_["AWS_PROFILE"] = "ci";
  EXPECT_TRUE(LoadChain(Context::Background(), Env()));
  vars_["AWS_PROFILE"] = "gone";
  Result<ChainConfig> gone = LoadChain(Context::Background(), Env());
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().Text(),
              ::testing::StartsWith("loading the AWS configuration: AWS_PROFILE names the "
                                    "profile \"gone\", which neither "));
  vars_["AWS_PROFILE"] = "default";
  EXPECT_TRUE(LoadChain(Context::Background(), Env()));
}

TEST_F(ChainTest, RegionFromTheInstanceMetadata) {
  vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:9/";
  routes_->answers["PUT http://127.0.0.1:9/latest/api/token"] = {200, "tok"};
  routes_->answers["GET http://127.0.0.1:9/latest/meta-data/placement/region"] = {200, "ap-south-1"};
  Result<ChainConfig> c = LoadChain(Context::Background(), Env());
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->region, "ap-south-1");
  EXPECT_EQ(routes_->sent[0].headers.Get("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(routes_->sent[1].headers.Get("X-aws-ec2-metadata-token"), "tok");
}

TEST_F(ChainTest, CredentialSources) {
  ChainConfig config;
  config.region = "us-east-2";
  vars_["AWS_EC2_METADATA_DISABLED"] = "true";
  Result<SigningKeys> none = ChainCredentials(Context::Background(), Env(), config);
  ASSERT_FALSE(none);

  config.settings["credential_process"] = "/bin/creds --x";
  Result<SigningKeys> proc = ChainCredentials(Context::Background(), Env(), config);
  ASSERT_TRUE(proc) << proc.error().Text();
  EXPECT_EQ(proc->access_key_id, "AKPROC");
  EXPECT_EQ(proc->session_token, "tp");
  EXPECT_THAT(commands_, ::testing::ElementsAre("/bin/creds --x"));

  config.settings["aws_access_key_id"] = "AKFILE";
  config.settings["aws_secret_access_key"] = "sf";
  EXPECT_EQ(ChainCredentials(Context::Background(), Env(), config)->access_key_id, "AKFILE");
  vars_["AWS_ACCESS_KEY_ID"] = "AKENV";
  vars_["AWS_SECRET_ACCESS_KEY"] = "se";
  EXPECT_EQ(ChainCredentials(Context::Background(), Env(), config)->access_key_id, "AKENV");

  // An access key without its secret is an error, not an unsigned try.
  vars_["AWS_SECRET_ACCESS_KEY"] = "";
  Result<SigningKeys> half = ChainCredentials(Context::Background(), Env(), config);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(),
            "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not: set both");
  vars_.erase("AWS_ACCESS_KEY_ID");
  config.settings.erase("aws_secret_access_key");
  config.profile = "ci";
  half = ChainCredentials(Context::Background(), Env(), config);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().Text(), "profile ci sets aws_access_key_id but no aws_secret_access_key");

  // The container endpoint: a full URL only to a loopback host over http.
  ChainConfig plain;
  plain.region = "us-east-2";
  vars_.erase("AWS_ACCESS_KEY_ID");
  vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://10.0.0.1/creds";
  Result<SigningKeys> far = ChainCredentials(Context::Background(), Env(), plain);
  ASSERT_FALSE(far);
  EXPECT_THAT(far.error().Text(), HasSubstr("not an http URL of a loopback host"));
  size_t sent = routes_->sent.size();
  vars_["AWS_CONTAINER_CREDENTIALS_FULL_URI"] = "http://127.0.0.1:8/creds";
  vars_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "secret-auth";
  routes_->answers["GET http://127.0.0.1:8/creds"] = {
      200, R"({"AccessKeyId":"AKCONT","SecretAccessKey":"sc","Token":"tc"})"};
  Result<SigningKeys> cont = ChainCredentials(Context::Background(), Env(), plain);
  ASSERT_TRUE(cont) << cont.error().Text();
  EXPECT_EQ(cont->access_key_id, "AKCONT");
  ASSERT_EQ(routes_->sent.size(), sent + 1);
  EXPECT_EQ(routes_->sent.back().headers.Get("Authorization"), "secret-auth");
  vars_["AWS_CONTAINER_AUTHORIZATION_TOKEN"] = "secret-auth\r\nX-Other: 1";
  Result<SigningKeys> split = ChainCredentials(Context::Background(), Env(), plain);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().Text(), "the container authorization token holds a line break");
  EXPECT_EQ(routes_->sent.size(), sent + 1);
  vars_.erase("AWS_CONTAINER_AUTHORIZATION_TOKEN");

  // A relative URI is the container agent's, on its link-local address; it
  // comes before a full URI.
  vars_["AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"] = "/v2/credentials/task";
  routes_->answers["GET http://169.254.170.2/v2/credentials/task"] = {
      200, R"({"AccessKeyId":"AKTASK","SecretAccessKey":"st","Token":"tt"})"};
  Result<SigningKeys> task = ChainCredentials(Context::Background(), Env(), plain);
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->access_key_id, "AKTASK");
  vars_.erase("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");

  // The instance metadata's role credentials.
  vars_.erase("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  vars_.erase("AWS_EC2_METADATA_DISABLED");
  vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:9";
  routes_->answers["PUT http://127.0.0.1:9/latest/api/token"] = {200, "tok"};
  routes_->answers["GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/"] = {
      200, "ec2-role\n"};
  routes_->answers["GET http://127.0.0.1:9/latest/meta-data/iam/security-credentials/ec2-role"] =
      {200, R"({"Code":"Success","AccessKeyId":"AKIMDS","SecretAccessKey":"si","Token":"ti"})"};
  Result<SigningKeys> imds = ChainCredentials(Context::Background(), Env(), plain);
  ASSERT_TRUE(imds) << imds.error().Text();
  EXPECT_EQ(imds->access_key_id, "AKIMDS");
  EXPECT_EQ(imds->session_token, "ti");

  // Without it, the error names the sources looked at and the cause.
  vars_["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:7";
  Result<SigningKeys> down = ChainCredentials(Context::Background(), Env(), plain);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(),
              ::testing::MatchesRegex("no AWS credentials in the environment, the profile or a "
                                      "container, and none from the instance metadata: .*"
                                      "connection refused"));
}

TEST_F(ChainTest, SignedTokenRequest) {
  ChainConfig config;
  config.region = "us-east-2";
  config.endpoint = "https://sts.example/";
  vars_["AWS_ACCESS_KEY_ID"] = "AKIDEXAMPLE";
  vars_["AWS_SECRET_ACCESS_KEY"] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  vars_["AWS_SESSION_TOKEN"] = "IQoJb3JpZ2luX2VjEXAMPLE";
  routes_->answers["POST https://sts.example/"] = {
      200,
      "<GetWebIdentityTokenResponse><GetWebIdentityTokenResult><WebIdentityToken>eyJ.x.y"
      "</WebIdentityToken></GetWebIdentityTokenResult></GetWebIdentityTokenResponse>"};
  Result<std::optional<std::string>> token = GetWebIdentityToken(
      Context::Background(), Env(), config, "https://api.example/authn", "ES384",
      std::chrono::seconds(60));
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->value_or(""), "eyJ.x.y");
  const http::Request& r = routes_->sent.back();
  EXPECT_EQ(r.body,
            "Action=GetWebIdentityToken&Version=2011-06-15&Audience.member.1="
            "https%3A%2F%2Fapi.example%2Fauthn&SigningAlgorithm=ES384&DurationSeconds=60");
  EXPECT_THAT(r.headers.Get("Authorization"),
              HasSubstr("Credential=AKIDEXAMPLE/20260102/us-east-2/sts/aws4_request, "
                        "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token"));
  EXPECT_EQ(r.headers.Get("X-Amz-Security-Token"), "IQoJb3JpZ2luX2VjEXAMPLE");
}

}  // namespace
}  // namespace qo::aws
