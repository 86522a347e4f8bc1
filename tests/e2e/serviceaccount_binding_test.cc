// A service account that signs in with an identity binding: a CI provider
// token exchanged at the local fake, the release made for the account, and
// the hint qo prints when the server refuses the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using json = nlohmann::json;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kQor = "qor_sa_2";

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) {
      return RunQoDevelop(args, {{"HOME", home_.path()}, {"USER", "ci"}});
    });
    fake_.Control("POST", "/serviceaccounts/bindings", {{"qor", kQor}, {"subject", "repo:o/r"}});
  }
  void TearDown() override {
    (void)RunQoDevelop({"daemon", "stop"}, {{"HOME", home_.path()}, {"USER", "ci"}});
  }

  // The provider token in a file the account that runs qo can read.
  void PutToken(const std::string& token) {
    QoResult put = RunArgv(AsQoUser({"/bin/sh", "-c", "printf '%s\\n' \"$0\" > \"$1\"", token,
                                     token_file_}),
                           {{"HOME", home_.path()}});
    ASSERT_EQ(put.code, 0) << put.err;
  }
  std::string Mint(const json& request) { return fake_.Control("POST", "/ci/token", request)["token"]; }

  // qo vault secret get as the CI job's service account.
  QoResult Get(const std::string& path) {
    return RunQoDevelop({"vault", "secret", "get", std::string(kVault) + "/" + path},
                        {{"HOME", home_.path()},
                         {"USER", "ci"},
                         {"TZ", "UTC"},
                         {"QO_SERVICE_ACCOUNT", kQor},
                         {"QO_IDENTITY_PROVIDER", "github-actions"},
                         {"QO_PROVIDER_TOKEN_FILE", token_file_}});
  }

  FakeService fake_;
  TempDir home_;
  std::string token_file_ = home_.Join("provider-token");
};

TEST_F(BindingTest, ABoundTokenSignsInAndReleasesForTheServiceAccount) {
  PutToken(Mint({{"sub", "repo:o/r"}}));
  QoResult r = Get("open/plain");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"value\":\"nothing to hide\"}\n");
  json calls = fake_.Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].dump(), HasSubstr(kQor));
}

constexpr const char* kRefused =
    "qo: reading vault 7HdeF3kQm9WxLp2Z: the server refused the sign-in of service account "
    "qor_sa_2\n";

TEST_F(BindingTest, ARefusedTokenIsExplainedByItsClaims) {
  json minted = fake_.Control("POST", "/ci/token",
                              {{"sub", "repo:o/other"}, {"aud", json::array({"one", "two"})}});
  PutToken(minted["token"]);
  QoResult r = Get("open/plain");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string head =
      "The server refused the provider token. Compare its claims with the identity binding:\n"
      "  iss  " + minted["issuer"].get<std::string>() + "\n"
      "  sub  repo:o/other\n"
      "  aud  one, two\n"
      "  exp  ";
  ASSERT_EQ(r.err.substr(0, head.size()), head) << r.err;
  const std::string rest = r.err.substr(head.size());
  const size_t line = rest.find('\n');
  ASSERT_NE(line, std::string::npos) << r.err;
  // The expiry, five minutes ahead, as a local time of day.
  EXPECT_THAT(rest.substr(0, line), MatchesRegex("at [0-9]+:[0-9][0-9] [AP]M"));
  EXPECT_EQ(rest.substr(line + 1), kRefused);
}

TEST_F(BindingTest, ARefusedTokenThatIsNoJWTSaysSo) {
  PutToken("h.e.y");
  QoResult r = Get("open/plain");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            std::string("The server refused the provider token, which is not a JWT.\n") + kRefused);
}

}  // namespace
}  // namespace qo::testing
