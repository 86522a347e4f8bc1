// Service-account credentials against the local fake of the service, whose
// verifiers are noble's: the key assertions of every key type, the GitHub
// Actions token service, and a workload binding with a provider token of the
// fake's CI issuer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakeservice/support/fake_service.h"
#include "signin/authn/key.h"
#include "signin/authn/workload.h"
#include "signin/support/tools.h"

namespace qo::authn {
namespace {

using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::HasSubstr;

// The issuer the token chain hands to a credential: the lower-case origin
// of the authentication service and "/authn".
std::string IssuerOf(const std::string& url) { return url + "/authn"; }

nlohmann::json Check(qo::testing::FakeService& fake, const FormValues& form) {
  nlohmann::json body = {{"form", nlohmann::json::object()}};
  for (const auto& [name, value] : form) body["form"][name] = value;
  return fake.Control("POST", "/serviceaccounts/check", body);
}

TEST(ServiceAccountAgainstTheFake, AssertionsOfEveryKeyTypeVerify) {
  qo::testing::FakeService fake;
  const std::string issuer = IssuerOf(fake.url());
  struct Case {
    std::string command;
    std::string alg;
  };
  const Case cases[] = {
      {"openssl ecparam -name prime256v1 -genkey", "ES256"},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ES384"},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ES512"},
      {"openssl genpkey -algorithm ED25519", "EdDSA"},
  };
  int n = 0;
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string kid = "kid-" + std::to_string(++n);
    auto made = RunTool(c.command + " -out " + ShellQuote(tmp / "k.pem") +
                        " && openssl pkey -in " + ShellQuote(tmp / "k.pem") + " -pubout");
    ASSERT_EQ(made.status, 0) << made.err;
    auto registered = fake.Control("POST", "/serviceaccounts/keys",
                                   {{"qor", "qor_sa_1"}, {"kid", kid}, {"pem", made.out}});
    EXPECT_EQ(registered["alg"], c.alg);

    auto key = ParseKey("qor_sa_1", kid, tmp.Read("k.pem"));
    ASSERT_TRUE(key) << key.error().Text();
    auto form = (*key)->Form(Context(), issuer, false);
    ASSERT_TRUE(form);
    nlohmann::json verdict = Check(fake, *form);
    EXPECT_EQ(verdict["verdict"], "ok") << c.alg;
    EXPECT_EQ(verdict["subject"], "qor_sa_1");
    EXPECT_EQ(verdict["assertion"]["header"],
              nlohmann::json({{"typ", "JWT"}, {"alg", c.alg}, {"kid", kid}}));
    const nlohmann::json& claims = verdict["assertion"]["claims"];
    EXPECT_EQ(claims["aud"], fake.url() + "/authn/exchange");
    EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 60);
    EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);

    // The same assertion again is a replay.
    EXPECT_EQ(Check(fake, *form)["verdict"], "the assertion was replayed");
    // Another key's id does not verify it.
    if (n > 1) {
      auto wrong = ParseKey("qor_sa_1", "kid-1", tmp.Read("k.pem"));
      FormValues other = *(*wrong)->Form(Context(), issuer, false);
      EXPECT_THAT(Check(fake, other)["verdict"].get<std::string>(),
                  ::testing::AnyOf(HasSubstr("does not verify"), HasSubstr("the key signs")));
    }
  }
}

TEST(ServiceAccountAgainstTheFake, GitHubTokensAndABinding) {
  qo::testing::FakeService fake;
  fake.Control("POST", "/ci/github", {{"request_token", "req-123"}, {"subject", "repo:o/r"}});
  fake.Control("POST", "/serviceaccounts/bindings", {{"qor", "qor_sa_2"}, {"subject", "repo:o/r"}});
  std::map<std::string, std::string> env = {
      {"ACTIONS_ID_TOKEN_REQUEST_URL", fake.plain_url() + "/github/token?api-version=2.0&audience=x"},
      {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "req-123"}};
  Getenv getenv = [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  // The program's own client, as the invocation uses it.
  auto source = GitHubActionsToken(getenv, nullptr);
  ASSERT_TRUE(source) << source.error().Text();
  Binding binding("qor_sa_2", *source);
  const std::string issuer = IssuerOf(fake.url());
  auto form = binding.Form(Context(), issuer, false);
  ASSERT_TRUE(form) << form.error().Text();

  nlohmann::json calls = fake.Calls("/github/token");
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["github"]["query"],
            nlohmann::json({{"api-version", "2.0"}, {"audience", issuer}}));
  EXPECT_EQ(calls[0]["github"]["authorization"], "bearer req-123");
  EXPECT_EQ(calls[0]["github"]["accept"], "application/json");

  nlohmann::json verdict = Check(fake, *form);
  EXPECT_EQ(verdict["verdict"], "ok") << verdict.dump();
  EXPECT_EQ(verdict["provider"]["aud"], issuer);

  // A binding of another subject does not admit the token.
  fake.Control("POST", "/ci/github", {{"subject", "repo:o/other"}});
  EXPECT_THAT(Check(fake, *binding.Form(Context(), issuer, false))["verdict"].get<std::string>(),
              HasSubstr("no binding of qor_sa_2 admits repo:o/other"));

  // A wrong request token is GitHub's refusal.
  env["ACTIONS_ID_TOKEN_REQUEST_TOKEN"] = "wrong";
  auto refused = (*GitHubActionsToken(getenv, nullptr))(Context(), "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "GitHub did not issue a token: HTTP 401");
}

}  // namespace
}  // namespace qo::authn
