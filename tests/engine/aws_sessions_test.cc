// The engine's AWS sessions: the trade at a stub STS on a fake clock, and
// the cached sessions in the store.
#include "engine/aws/sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/base64.h"
#include "base/io.h"
#include "base/timefmt.h"
#include "engine/support/fixture.h"
#include "engine/lockorder.h"
#include "engine/support/memstore.h"
#include "quellora/enclaveservices/connectedapp/v1/sign_in_app_result.pb.h"

namespace qo::engine {
namespace {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers every call with the next scripted body (or the last one again),
// noting the fake clock's time of each call.
class StubSTS : public http::RequestSender {
 public:
  explicit StubSTS(std::function<Time()> now) : now_(std::move(now)) {}
  Result<http::Response> Send(const http::Request& request) override {
    // No engine lock, the store's included, is held while STS is called.
    for (int kind = 0; kind <= static_cast<int>(LockKind::kStore); ++kind) {
      EXPECT_EQ(HeldByThisThread(static_cast<LockKind>(kind)), 0)
          << LockName(static_cast<LockKind>(kind));
    }
    calls.push_back(now_());
    bodies.push_back(request.body);
    std::pair<int, std::string> a = answers.size() > 1 ? answers.front() : answers.back();
    if (answers.size() > 1) answers.pop_front();
    http::Response r;
    r.status = a.first;
    r.body = std::make_unique<StringReader>(a.second);
    return r;
  }
  std::deque<std::pair<int, std::string>> answers;
  std::vector<Time> calls;
  std::vector<std::string> bodies;

 private:
  std::function<Time()> now_;
};

const std::string kThrottled =
    "<ErrorResponse><Error><Code>Throttling</Code><Message>slow</Message></Error></ErrorResponse>";
const std::string kExpired =
    "<ErrorResponse><Error><Code>ExpiredTokenException</Code><Message>late</Message></Error>"
    "</ErrorResponse>";
const std::string kIssued =
    "<AssumeRoleWithSAMLResponse><AssumeRoleWithSAMLResult><Credentials>"
    "<AccessKeyId>ASIAAAAAAAAAAAAAAAAA</AccessKeyId><SecretAccessKey>s</SecretAccessKey>"
    "<SessionToken>t</SessionToken><Expiration>2026-01-02T04:00:00Z</Expiration>"
    "</Credentials></AssumeRoleWithSAMLResult></AssumeRoleWithSAMLResponse>";

std::string SAML(std::optional<Time> not_on_or_after) {
  cav1::SignInAppResult r;
  std::string xml = "<Response>";
  if (not_on_or_after) {
    xml += "<Conditions NotOnOrAfter=\"" + FormatRFC3339(*not_on_or_after) + "\"/>";
  }
  xml += "</Response>";
  r.mutable_saml2()->set_saml_response_xml(xml);
  return r.SerializeAsString();
}

tickets::Pending Ticket(std::string profile = "Dev") {
  tickets::Pending t;
  t.id = "tkt_1";
  t.account_id = "acct-1";
  t.account_name = "dev";
  t.vault_id = "vlt_1";
  t.aws = tickets::AWSAction{std::move(profile), "app-1", "us-east-2",
                             "arn:aws:iam::1:role/dev", "arn:aws:iam::1:saml-provider/qo",
                             hours(1)};
  return t;
}

class AWSAreaTest : public ::testing::Test {
 protected:
  awssessions::Area Make() {
    return awssessions::Area(awssessions::Area::Options{
        store_, [this] { return now_; }, nullptr, [this] { return aws::STS{"", "", sts_, "ua"}; },
        [this](const Context&, Duration d) -> Status {
          now_ += d;
          return Ok();
        },
        [this] {
          ++network_;
          return Ok();
        }});
  }
  std::vector<int> SecondsOfCalls() const {
    std::vector<int> out;
    for (Time t : sts_->calls) out.push_back(static_cast<int>(duration_cast<seconds>(t - start_).count()));
    return out;
  }

  Time start_ = *ParseRFC3339("2026-01-02T03:00:00Z");
  Time now_ = start_;
  int network_ = 0;
  std::shared_ptr<testing::MemStore> store_ = std::make_shared<testing::MemStore>();
  std::shared_ptr<StubSTS> sts_ = std::make_shared<StubSTS>([this] { return now_; });
};

TEST_F(AWSAreaTest, RetriesWithinTheWindow) {
  struct Case {
    std::string name;
    std::optional<Duration> expiry;
    std::vector<int> calls;
  };
  const Case cases[] = {
      {"five minutes", std::nullopt,
       {0, 1, 3, 7, 15, 31, 61, 91, 121, 151, 181, 211, 241, 271}},
      {"90 s to live", seconds(90), {0, 1, 3, 7, 15, 31, 61}},
      {"61 s to live", seconds(61), {0, 1, 3, 7, 15, 31}},
  };
  for (const Case& c : cases) {
    now_ = start_;
    sts_->calls.clear();
    sts_->answers = {{400, kThrottled}};
    awssessions::Area area = Make();
    std::optional<Time> expiry;
    if (c.expiry) expiry = start_ + *c.expiry;
    Result<aws::Credentials> got = area.TradeAWS(Context::Background(), Ticket(), SAML(expiry));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(),
              "AWS refused the sign-in (run qo aws login Dev again): sts:AssumeRoleWithSAML: "
              "api error Throttling: slow")
        << c.name;
    EXPECT_EQ(SecondsOfCalls(), c.calls) << c.name;
  }
  // Two throttles, then credentials.
  now_ = start_;
  sts_->calls.clear();
  sts_->answers = {{400, kThrottled}, {400, kThrottled}, {200, kIssued}};
  Result<aws::Credentials> got = Make().TradeAWS(Context::Background(), Ticket(), SAML(std::nullopt));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->access_key_id, "ASIAAAAAAAAAAAAAAAAA");
  EXPECT_THAT(SecondsOfCalls(), ElementsAre(0, 1, 3));
  EXPECT_THAT(sts_->bodies.back(), HasSubstr("DurationSeconds=3600"));
  EXPECT_GE(network_, 3);
}

TEST_F(AWSAreaTest, RefusedTrades) {
  struct Case {
    std::string name, released, answer, error;
  };
  cav1::SignInAppResult empty;
  empty.mutable_saml2();
  cav1::SignInAppResult oidc;
  oidc.mutable_oidc()->set_token(Base64Encode("{}", Base64Alphabet::kUrl, false) + "." +
                                 Base64Encode("{}", Base64Alphabet::kUrl, false) + ".x");
  const Case cases[] = {
      {"expired", SAML(std::nullopt), kExpired,
       "AWS refused the sign-in (run qo aws login Dev again): sts:AssumeRoleWithSAML: api "
       "error ExpiredTokenException: late"},
      {"neither", empty.SerializeAsString(), kIssued,
       "the sign-in carries neither a SAML response nor a token"},
      {"garbage", "\xff\xff\xff", kIssued, "decoding the sign-in: "},
      {"no source identity", oidc.SerializeAsString(), kIssued,
       "AWS refused the sign-in (run qo aws login Dev again): the app's token carries no AWS "
       "source identity"},
  };
  for (const Case& c : cases) {
    sts_->calls.clear();
    sts_->answers = {{400, c.answer}};
    Result<aws::Credentials> got = Make().TradeAWS(Context::Background(), Ticket(), c.released);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Text(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_EQ(sts_->calls.size(), c.name == "expired" ? 1u : 0u) << c.name;
  }
}

TEST_F(AWSAreaTest, CachedSessions) {
  awssessions::Area area = Make();
  aws::Credentials c;
  c.access_key_id = "ASIA1";
  c.secret_access_key = "s";
  c.session_token = "t";
  c.expiration = start_ + hours(1);
  Result<v1::AWSSession> saved = area.SaveAWS(Ticket("Dev"), c);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->profile(), "Dev");
  EXPECT_EQ(saved->account(), "dev");
  std::optional<Json> entry = store_->Peek("aws/dev");
  ASSERT_TRUE(entry);
  std::vector<std::string> keys;
  for (auto it = entry->begin(); it != entry->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("profile", "account_id", "account_name", "vault_id", "app_id",
                                "role_arn", "credentials"));
  ASSERT_TRUE(area.LiveAWS("DEV"));
  now_ = c.expiration;
  EXPECT_FALSE(area.LiveAWS("dev"));  // expired, still listed
  Result<std::vector<awssessions::Cache>> listed = area.Caches(nullptr);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);

  // An unreadable entry stays for an account's drop, goes with logout("").
  ASSERT_TRUE(store_->Put("aws/broken", Json("not a session")));
  Result<std::vector<std::string>> dropped = area.DropAWS("acct-2");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  dropped = area.DropAWS("acct-1");
  ASSERT_TRUE(dropped);
  EXPECT_THAT(*dropped, ElementsAre("Dev"));
  EXPECT_TRUE(store_->Has("aws/broken"));
  ASSERT_TRUE(area.SaveAWS(Ticket("other"), c));
  dropped = area.DeleteSessions("OTHER");
  ASSERT_TRUE(dropped);
  EXPECT_THAT(*dropped, ElementsAre("other"));
  EXPECT_TRUE(store_->Has("aws/broken"));
  dropped = area.DeleteSessions("");
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  EXPECT_FALSE(store_->Has("aws/broken"));
}

// The engine serves a session only for the settings it was made for.
TEST(AWSEngineTest, ServingAndRefusing) {
  testing::EngineFixture f;
  account::Record dev = f.Linked("local", "dev", "dev@example.test");
  Time later = Clock::Real().Now() + hours(1);
  awssessions::Cache cache;
  cache.profile = "Dev";
  cache.account_id = dev.id;
  cache.account_name = "dev";
  cache.vault_id = "vlt_1";
  cache.app_id = "app-1";
  cache.role_arn = "arn:r";
  cache.credentials.access_key_id = "ASIA1";
  cache.credentials.secret_access_key = "s";
  cache.credentials.expiration = later;
  ASSERT_TRUE(f.store->Put("aws/dev", cache.ToJson()));
  v1::GetAWSCredentialsRequest req;
  req.set_profile("Dev");
  req.set_env("local");
  req.set_account("dev");
  req.set_vault_id("vlt_1");
  req.set_app_id("app-1");
  req.set_role_arn("arn:r");
  Result<v1::GetAWSCredentialsResponse> got = f.engine->GetAWSCredentials(req);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->access_key_id(), "ASIA1");

  struct Case {
    std::string name;
    std::function<void(v1::GetAWSCredentialsRequest&)> change;
    std::string error;
  };
  const std::string other =
      "the AWS session of profile {p} is for other settings than the profile's: run qo aws "
      "login {p}";
  const Case cases[] = {
      {"other case", [](auto& r) { r.set_profile("dev"); }, other},
      {"other role", [](auto& r) { r.set_role_arn("arn:other"); }, other},
      {"other app", [](auto& r) { r.set_app_id("app-2"); }, other},
      {"no session", [](auto& r) { r.set_profile("prod"); },
       "no AWS session for profile {p}: run qo aws login {p}"},
      {"bad name", [](auto& r) { r.set_profile("-x"); }, ""},
  };
  for (const Case& c : cases) {
    v1::GetAWSCredentialsRequest changed = req;
    c.change(changed);
    Result<v1::GetAWSCredentialsResponse> refused = f.engine->GetAWSCredentials(changed);
    ASSERT_FALSE(refused) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(CodeOf(refused.error()), Code::kInvalidArgument);
      continue;
    }
    std::string want = c.error;
    for (size_t at; (at = want.find("{p}")) != std::string::npos;) {
      want.replace(at, 3, changed.profile());
    }
    EXPECT_EQ(CodeOf(refused.error()), Code::kNotFound) << c.name;
    EXPECT_EQ(refused.error().RpcMessage(), want) << c.name;
  }
  Result<std::vector<v1::AWSSession>> sessions = f.engine->AWSSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].profile(), "Dev");

  // A SAML login without the provider is refused before any ticket.
  v1::AWSLoginRequest login;
  login.set_profile("dev");
  cav1::SignInAppResult unused;
  ::quellora::enclaveservices::connectedapp::v1::SignInAppInput input;
  input.mutable_saml2();
  login.set_sign_in_input(input.SerializeAsString());
  Result<Submitted> refused = f.engine->AWSLogin(Context::Background(), login);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kInvalidArgument);
  EXPECT_EQ(refused.error().RpcMessage(), "a SAML sign-in needs the SAML provider ARN");

  Result<std::vector<std::string>> out = f.engine->AWSLogout(Context::Background(), "DEV");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_THAT(*out, ElementsAre("Dev"));
  EXPECT_FALSE(f.store->Has("aws/dev"));
}

}  // namespace
}  // namespace qo::engine
