#include "frame/authn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/io.h"

namespace qo::authn {
namespace {

using ::testing::ElementsAre;

// Records what it is asked to send and answers with the next status.
class FakeSender : public http::RequestSender {
 public:
  explicit FakeSender(std::deque<int> statuses = {})
      : statuses_(std::move(statuses)) {}
  Result<http::Response> Send(const http::Request& request) override {
    sent.push_back(request);
    http::Response response;
    response.status = statuses_.empty() ? 200 : statuses_.front();
    if (!statuses_.empty()) statuses_.pop_front();
    response.body = std::make_unique<StringReader>("");
    return response;
  }
  std::vector<http::Request> sent;

 private:
  std::deque<int> statuses_;
};

class FakeTokens : public Tokens {
 public:
  Result<std::string> Token(const Context&) override {
    if (fail) return Fail(Error::New("no session"));
    return "tok" + std::to_string(++issued);
  }
  void Invalidate(std::string_view token) override {
    invalidated.emplace_back(token);
  }
  int issued = 0;
  bool fail = false;
  std::vector<std::string> invalidated;
};

class FakeProver : public Prover {
 public:
  Result<std::string> Proof(std::string_view method, std::string_view url,
                            std::string_view token) override {
    if (fail) return Fail(Error::New("the key is gone"));
    return fmt::format("proof({},{},{})", method, url, token);
  }
  bool fail = false;
};

struct Fixture {
  explicit Fixture(std::string origin, std::deque<int> statuses = {})
      : base(std::make_shared<FakeSender>(std::move(statuses))),
        tokens(std::make_shared<FakeTokens>()),
        prover(std::make_shared<FakeProver>()),
        transport(std::move(origin), base, tokens, prover) {}
  std::shared_ptr<FakeSender> base;
  std::shared_ptr<FakeTokens> tokens;
  std::shared_ptr<FakeProver> prover;
  Transport transport;
};

TEST(AuthnTest, SignsEachRequestForItsAddress) {
  Fixture f("https://api.example.com");
  http::Request request{.method = "POST",
                        .url = "https://api.example.com/a/b?x=1#f"};
  request.headers.Set("authorization", "Basic stale");
  auto response = f.transport.Send(request);
  ASSERT_TRUE(response) << response.error().Text();
  ASSERT_EQ(f.base->sent.size(), 1u);
  const http::Request& sent = f.base->sent[0];
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer tok1");
  EXPECT_EQ(sent.headers.Get("DPoP"),
            "proof(POST,https://api.example.com/a/b,tok1)");
  EXPECT_EQ(sent.url, request.url);
  int authorizations = 0;
  for (const auto& [name, value] : sent.headers.entries()) {
    if (name == "Authorization" || name == "authorization") ++authorizations;
  }
  EXPECT_EQ(authorizations, 1);
  // The caller's request is left as it was.
  EXPECT_EQ(request.headers.Get("Authorization"), "Basic stale");
}

TEST(AuthnTest, OriginsMatchWithoutRegardToCase) {
  Fixture f("HTTPS://API.Example.com:8443");
  EXPECT_TRUE(f.transport.Send({.url = "https://api.example.COM:8443/x"}));
  EXPECT_EQ(f.base->sent.size(), 1u);
}

TEST(AuthnTest, RefusesAnotherOrigin) {
  Fixture f("https://api.example.com:8443");
  struct Case {
    std::string url;
    std::string text;
  };
  const std::string prefix =
      "authn: the request goes to another origin than the transport's: ";
  const Case cases[] = {
      {"https://evil.example/x", prefix + "https://evil.example"},
      {"https://api.example.com/x", prefix + "https://api.example.com"},
      {"http://api.example.com:8443/x", prefix + "http://api.example.com:8443"},
      {"https://api.example.com:8444/",
       prefix + "https://api.example.com:8444"},
  };
  for (const Case& c : cases) {
    auto response = f.transport.Send({.url = c.url});
    ASSERT_FALSE(response) << c.url;
    EXPECT_EQ(response.error().Text(), c.text);
    EXPECT_TRUE(Is(response.error(), kErrForeignOrigin)) << c.url;
  }
  EXPECT_TRUE(f.base->sent.empty());
  EXPECT_EQ(f.tokens->issued, 0);
}

TEST(AuthnTest, RefusesAnOriginOfAnotherForm) {
  for (std::string origin :
       {"https://api.example.com/v1",
        "https://u@api.example.com", "https://api.example.com?x",
        "https://api.example.com#f", "api.example.com", "", "https:x"}) {
    Fixture f(origin);
    auto response = f.transport.Send({.url = "https://api.example.com/x"});
    ASSERT_FALSE(response) << origin;
    EXPECT_EQ(response.error().Text(), "authn: the transport's origin \"" +
                                           origin +
                                           "\" is not scheme://host[:port]");
    EXPECT_TRUE(f.base->sent.empty());
  }
}

TEST(AuthnTest, AnOriginMayEndInSlashes) {
  for (std::string origin : {"https://api.example.com/", "https://api.example.com//"}) {
    Fixture f(origin);
    auto response = f.transport.Send({.url = "https://api.example.com/x"});
    ASSERT_TRUE(response) << origin << ": " << response.error().Text();
    EXPECT_EQ(f.base->sent.size(), 1u);
  }
}

TEST(AuthnTest, WithoutANewTokenTheFirst401IsTheAnswer) {
  Fixture f("https://api.example.com", {401});
  class OneToken : public FakeTokens {
   public:
    Result<std::string> Token(const Context& ctx) override {
      if (issued > 0) return Fail(Error::New("no more"));
      return FakeTokens::Token(ctx);
    }
  };
  auto tokens = std::make_shared<OneToken>();
  Transport transport("https://api.example.com", f.base, tokens, f.prover);
  auto response = transport.Send({.url = "https://api.example.com/p"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 401);
  ASSERT_NE(response->body, nullptr);
  EXPECT_EQ(f.base->sent.size(), 1u);
  EXPECT_THAT(tokens->invalidated, ElementsAre("tok1"));
}

TEST(AuthnTest, RetriesOnceAfterA401WithANewToken) {
  Fixture f("https://api.example.com", {401, 401});
  auto response =
      f.transport.Send({.method = "POST", .url = "https://api.example.com/p"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);  // the second answer, not a third try
  ASSERT_EQ(f.base->sent.size(), 2u);
  EXPECT_EQ(f.base->sent[1].headers.Get("Authorization"), "Bearer tok2");
  EXPECT_EQ(f.base->sent[1].headers.Get("DPoP"),
            "proof(POST,https://api.example.com/p,tok2)");
  EXPECT_THAT(f.tokens->invalidated, ElementsAre("tok1"));
}

TEST(AuthnTest, ASuccessfulRetryGivesItsAnswer) {
  Fixture f("https://api.example.com", {401, 204});
  auto response = f.transport.Send({.url = "https://api.example.com/p"});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(f.base->sent.size(), 2u);
}

TEST(AuthnTest, NoRetryForABodyThatCannotBeSentAgain) {
  Fixture f("https://api.example.com", {401});
  auto response = f.transport.Send({.method = "POST",
                                    .url = "https://api.example.com/p",
                                    .body = "stream",
                                    .body_replayable = false});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(f.base->sent.size(), 1u);
  EXPECT_THAT(f.tokens->invalidated, ElementsAre("tok1"));
}

TEST(AuthnTest, TokenAndProofFailuresAreTheRequestsError) {
  Fixture no_token("https://api.example.com");
  no_token.tokens->fail = true;
  auto r1 = no_token.transport.Send({.url = "https://api.example.com/"});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().Text(), "no session");
  EXPECT_TRUE(no_token.base->sent.empty());

  Fixture no_proof("https://api.example.com");
  no_proof.prover->fail = true;
  auto r2 = no_proof.transport.Send({.url = "https://api.example.com/"});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Text(), "signing the DPoP proof: the key is gone");
  EXPECT_TRUE(no_proof.base->sent.empty());
}

}  // namespace
}  // namespace qo::authn
