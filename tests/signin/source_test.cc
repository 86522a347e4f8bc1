// The token chain and the authenticated transport against the local fake of
// the service: a person's session becomes a service token, which every API
// call carries with a fresh proof.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "fakeservice/support/fake_service.h"
#include "frame/transport.h"
#include "signin/authn/source.h"
#include "signin/support/test_prover.h"
#include "svc/orgsvc.h"

namespace qo::authn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeService;
using testing::TestProver;

FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// A person's session as the first exchange's subject; records the renew
// flag of every form it gives.
class SessionCredential : public Credential {
 public:
  explicit SessionCredential(std::string session) : session_(std::move(session)) {}
  Result<FormValues> Form(const Context&, std::string_view issuer, bool renew) override {
    std::lock_guard lock(mu_);
    renews.push_back(renew);
    issuers.emplace_back(issuer);
    return FormValues{{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                      {"subject_token", session_},
                      {"subject_token_type", "urn:ietf:params:oauth:token-type:jwt"}};
  }
  std::mutex mu_;
  std::vector<bool> renews;
  std::vector<std::string> issuers;

 private:
  std::string session_;
};

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Control("POST", "/reset");
    http_ = transport::NewHTTPClient(Fake().ca_file(), std::nullopt).value();
    prover_ = std::make_shared<TestProver>();
    nlohmann::json session = Fake().Control("POST", "/auth/session", {{"jkt", prover_->jkt()}});
    credential_ = std::make_shared<SessionCredential>(session["access_token"]);
    source_ = MakeSource();
  }
  void TearDown() override {
    EXPECT_EQ(Fake().Control("GET", "/violations"), nlohmann::json::array());
  }
  std::shared_ptr<Source> MakeSource() {
    auto s = std::make_shared<Source>();
    s->identity_url = Fake().url();
    s->audience_url = Fake().url() + "/";
    s->http = http_;
    s->signer = prover_;
    s->credential = credential_;
    return s;
  }
  // Exchange pairs so far: (identity exchanges, service-token exchanges).
  std::pair<size_t, size_t> Pairs() {
    return {Fake().Calls("/authn/exchange").size(), Fake().Calls("/servicetoken/exchange").size()};
  }
  std::shared_ptr<http::RequestSender> Authed() {
    return transport::Authed(http_, Fake().url(), source_, prover_).value();
  }

  std::shared_ptr<http::RequestSender> http_;
  std::shared_ptr<TestProver> prover_;
  std::shared_ptr<SessionCredential> credential_;
  std::shared_ptr<Source> source_;
};

TEST_F(SourceTest, ASessionBecomesACachedServiceToken) {
  Result<std::string> token = source_->Token(Context::Background());
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_THAT(*token, StartsWith("qost_"));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(source_->Token(Context::Background()).value(), *token);
  EXPECT_EQ(Pairs(), std::make_pair(size_t{1}, size_t{1}));

  nlohmann::json identity = Fake().Calls("/authn/exchange")[0];
  EXPECT_EQ(identity["form"]["audience"], Fake().url());
  EXPECT_EQ(identity["proof"]["claims"].contains("ath"), false);
  EXPECT_THAT(credential_->issuers, ElementsAre(Fake().url() + "/authn"));
  nlohmann::json service = Fake().Calls("/servicetoken/exchange")[0];
  EXPECT_EQ(service["form"].size(), 3u);
  EXPECT_EQ(service["jkt"], prover_->jkt());

  // A refused token is forgotten; the next call exchanges again.
  source_->Invalidate("qost_other");
  EXPECT_EQ(source_->Token(Context::Background()).value(), *token);
  source_->Invalidate(*token);
  EXPECT_NE(source_->Token(Context::Background()).value(), *token);
  EXPECT_EQ(Pairs(), std::make_pair(size_t{2}, size_t{2}));
}

TEST_F(SourceTest, AShortLivedTokenIsNeverServedFromTheCache) {
  Fake().Control("POST", "/auth/lifetimes", {{"service", 100}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source_->Token(Context::Background()));
  EXPECT_EQ(Pairs(), std::make_pair(size_t{3}, size_t{3}));
}

TEST_F(SourceTest, ConcurrentCallersShareOneExchange) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      Result<std::string> t = source_->Token(Context::Background());
      std::lock_guard lock(mu);
      seen.insert(t ? *t : "error: " + t.error().Text());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_THAT(*seen.begin(), StartsWith("qost_"));
  EXPECT_EQ(Pairs(), std::make_pair(size_t{1}, size_t{1}));
}

TEST_F(SourceTest, AWaiterGivesUpWithItsContext) {
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"delay_ms", 1500}, {"status", 503}});
  std::thread first([&] { (void)source_->Token(Context::Background()); });
  // The first caller holds the slot from before it asks for the form until
  // its exchange ends.
  auto asked = [&] {
    std::lock_guard lock(credential_->mu_);
    return !credential_->renews.empty();
  };
  while (!asked()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  Result<std::string> waited = source_->Token(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), kErrDeadlineExceeded));
  first.join();
}

TEST_F(SourceTest, ARefusedCredentialIsRenewedOnce) {
  const nlohmann::json refusal = {{"path", "/authn/exchange"}, {"status", 400},
                                  {"content_type", "application/json"},
                                  {"body", R"({"error":"invalid_grant","error_description":"stale"})"}};
  Fake().Control("POST", "/fail", refusal);
  ASSERT_TRUE(source_->Token(Context::Background()));
  EXPECT_THAT(credential_->renews, ElementsAre(false, true));

  nlohmann::json twice = refusal;
  twice["count"] = 2;
  Fake().Control("POST", "/fail", twice);
  source_->Invalidate(source_->Token(Context::Background()).value());
  Result<std::string> refused = source_->Token(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "exchanging the credential for an identity token: the server refused the "
            "credential: the server refused the token exchange: stale (invalid_grant)");
  EXPECT_TRUE(Is(refused.error(), kErrCredentialRefused));
  const ExchangeError* ex = As<ExchangeError>(refused.error());
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->status, 400);
  EXPECT_EQ(ex->code, "invalid_grant");
  EXPECT_EQ(ex->description, "stale");

  // Other refusals are not retried, and at the service-token step a refusal
  // is never the credential's.
  credential_->renews.clear();
  Fake().Control("POST", "/fail", {{"path", "/authn/exchange"}, {"status", 400},
                                   {"content_type", "application/json"},
                                   {"body", R"({"error":"invalid_request"})"}});
  refused = source_->Token(Context::Background());
  EXPECT_EQ(refused.error().Text(),
            "exchanging the credential for an identity token: the server refused the "
            "token exchange (invalid_request)");
  Fake().Control("POST", "/fail", {{"path", "/servicetoken/exchange"}, {"status", 400},
                                   {"content_type", "application/json"},
                                   {"body", R"({"error":"invalid_grant","message":"m"})"}});
  refused = source_->Token(Context::Background());
  EXPECT_EQ(refused.error().Text(),
            "exchanging the identity token for a service token: the server refused the "
            "token exchange: m (invalid_grant)");
  EXPECT_FALSE(Is(refused.error(), kErrCredentialRefused));
  EXPECT_THAT(credential_->renews, ElementsAre(false, false));
}

TEST_F(SourceTest, AnswersOfTheWrongShape) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"/servicetoken/exchange", 200, R"({"access_token":"abc","expires_in":60})",
       "the server answered the exchange with no service token"},
      {"/servicetoken/exchange", 500, "",
       "exchanging the identity token for a service token: the server refused the token "
       "exchange: HTTP 500"},
      {"/authn/exchange", 200, "oops",
       "exchanging the credential for an identity token: HTTP 200 with no JSON body"},
      {"/authn/exchange", 200, R"({"expires_in":60})",
       "exchanging the credential for an identity token: the server answered the exchange "
       "with no access token"},
      {"/authn/exchange", 302, "",
       "exchanging the credential for an identity token: the server refused the token "
       "exchange: HTTP 302"},
  };
  for (const Case& c : cases) {
    Fake().Control("POST", "/fail", {{"path", c.path}, {"status", c.status}, {"body", c.body},
                                     {"content_type", "application/json"}});
    Result<std::string> got = source_->Token(Context::Background());
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(Audience("https://API.Example.com:8443/p?q#f").value(), "https://api.example.com:8443");
  EXPECT_EQ(Audience("/relative").error().Text(), "the server URL \"/relative\" has no scheme or host");
}

TEST_F(SourceTest, TheTransportRenewsATokenAfterA401) {
  std::shared_ptr<http::RequestSender> client = Authed();
  auto call = [&](bool replayable = true) {
    http::Request r;
    r.method = "POST";
    r.url = Fake().url() + "/api/thing?x=1";
    r.body = "{}";
    r.body_replayable = replayable;
    Result<http::Response> got = client->Send(r);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? got->status : 0;
  };
  EXPECT_EQ(call(), 404);  // the fake has no such API: only the headers matter
  nlohmann::json first = Fake().Calls("/api/thing")[0];
  std::string token = source_->Token(Context::Background()).value();
  EXPECT_EQ(first["headers"]["authorization"][0], "Bearer " + token);

  // One 401: a new pair and a good retry.
  Fake().Control("POST", "/fail", {{"path", "/api/thing"}, {"status", 401}});
  EXPECT_EQ(call(), 404);
  EXPECT_EQ(Pairs(), std::make_pair(size_t{2}, size_t{2}));
  // Two: the second 401 comes back after one renewal.
  Fake().Control("POST", "/fail", {{"path", "/api/thing"}, {"status", 401}, {"count", 2}});
  EXPECT_EQ(call(), 401);
  EXPECT_EQ(Pairs(), std::make_pair(size_t{3}, size_t{3}));
  // A body that cannot be sent again: the first 401, and the cache is empty.
  Fake().Control("POST", "/fail", {{"path", "/api/thing"}, {"status", 401}});
  EXPECT_EQ(call(false), 401);
  EXPECT_EQ(Pairs(), std::make_pair(size_t{3}, size_t{3}));
  EXPECT_EQ(call(), 404);
  EXPECT_EQ(Pairs(), std::make_pair(size_t{4}, size_t{4}));

  nlohmann::json calls = Fake().Calls("/api/thing");
  for (const auto& c : calls) {
    std::string proof = c["headers"]["dpop"][0];
    EXPECT_EQ(std::count(proof.begin(), proof.end(), '.'), 2);
  }
}

TEST_F(SourceTest, ApiCallsCarryTheServiceTokenAndAProof) {
  Fake().Control("POST", "/auth", {{"check", true}});
  svc::OrgServiceClient orgs = svc::NewOrgServiceClient(Authed(), Fake().url());
  for (int i = 0; i < 2; ++i) {
    Result<svc::orgsvc::ListOrganizationsResponse> listed =
        orgs.ListOrganizations(Context::Background(), {});
    ASSERT_TRUE(listed) << listed.error().Text();
    ASSERT_EQ(listed->organizations_size(), 1);
    EXPECT_EQ(listed->organizations(0).name(), "Acme");
  }
  nlohmann::json calls = Fake().Calls("/quellora.orgsvc.v1.OrgService/ListOrganizations");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c["verdict"], "ok");
    EXPECT_EQ(c["subject"], "usr_fake");
    EXPECT_EQ(c["jkt"], prover_->jkt());
  }
  EXPECT_EQ(Pairs(), std::make_pair(size_t{1}, size_t{1}));

  // Without the token and its proof the service refuses the call.
  svc::OrgServiceClient bare = svc::NewOrgServiceClient(http_, Fake().url());
  Result<svc::orgsvc::ListOrganizationsResponse> refused =
      bare.ListOrganizations(Context::Background(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kUnauthenticated);
  EXPECT_EQ(Fake().Control("GET", "/violations").size(), 1u);
  Fake().Control("POST", "/reset");
}

TEST_F(SourceTest, TheTransportSendsNothingToAnotherOrigin) {
  std::shared_ptr<http::RequestSender> client = Authed();
  std::string port = Fake().url().substr(Fake().url().rfind(':') + 1);
  for (std::string url : {"https://127.0.0.1:" + std::to_string(std::stoi(port) + 1) + "/x",
                          "http://127.0.0.1:" + port + "/x"}) {
    http::Request r;
    r.url = url;
    Result<http::Response> got = client->Send(r);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(Is(got.error(), kErrForeignOrigin)) << got.error().Text();
  }
  EXPECT_EQ(Fake().Calls().size(), 0u);
}

}  // namespace
}  // namespace qo::authn
