#include "signin/serviceaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "base/base64.h"
#include "base/io.h"
#include "base/timefmt.h"
#include "frame/env.h"
#include "signin/authn/key.h"
#include "signin/support/tools.h"

namespace qo::signin {
namespace {

using signin::testing::RunTool;
using signin::testing::ShellQuote;
using signin::testing::TempDir;
using ::testing::HasSubstr;

authn::Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string Pem(const TempDir& tmp) {
  auto run = RunTool("openssl genpkey -algorithm ED25519 -out " + ShellQuote(tmp / "k.pem"));
  EXPECT_EQ(run.status, 0) << run.err;
  return tmp.Read("k.pem");
}

TEST(ServiceAccountCredential, HowTheEnvironmentChoosesIt) {
  TempDir tmp;
  const std::string pem = Pem(tmp);
  const std::string key_file = tmp / "k.pem";
  const std::string token_file = tmp.Write("token", "a.b.c\n");
  constexpr std::string_view kNoCI =
      "no CI system found to give a provider token: set QO_SERVICE_ACCOUNT_KEY and "
      "QO_SERVICE_ACCOUNT_KEY_ID, or QO_IDENTITY_PROVIDER, or QO_PROVIDER_TOKEN_FILE";
  struct Case {
    std::map<std::string, std::string> env;
    std::string label;  // empty: refused with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"QO_SERVICE_ACCOUNT_KEY_FILE", key_file}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}},
       "key (file)", ""},
      {{{"QO_SERVICE_ACCOUNT_KEY", pem}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}}, "key (env)", ""},
      {{{"QO_SERVICE_ACCOUNT_KEY", pem}, {"QO_SERVICE_ACCOUNT_KEY_FILE", key_file}},
       "", "QO_SERVICE_ACCOUNT_KEY and QO_SERVICE_ACCOUNT_KEY_FILE exclude each other"},
      {{{"QO_SERVICE_ACCOUNT_KEY", pem}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"},
        {"QO_IDENTITY_PROVIDER", "gitlab"}},
       "", "QO_IDENTITY_PROVIDER names an identity binding, which a key does not use: unset it "
           "or the key"},
      {{{"QO_SERVICE_ACCOUNT_KEY", pem}}, "",
       "QO_SERVICE_ACCOUNT_KEY_ID is not set: give the Key ID that the server showed when the "
       "key was added"},
      {{{"QO_SERVICE_ACCOUNT_KEY_FILE", tmp / "missing"}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}},
       "", "reading QO_SERVICE_ACCOUNT_KEY_FILE: open " + (tmp / "missing") +
               ": no such file or directory"},
      {{{"QO_SERVICE_ACCOUNT_KEY", "junk"}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}}, "",
       "the service account key: the private key is not a PEM block"},
      {{}, "", std::string(kNoCI)},
      {{{"QO_PROVIDER_TOKEN_FILE", token_file}, {"QO_IDENTITY_PROVIDER", "github-actions"}},
       "binding (file)", ""},
      {{{"GITHUB_ACTIONS", "true"}, {"ACTIONS_ID_TOKEN_REQUEST_URL", "https://gh.example/t"},
        {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "r"}},
       "binding (github-actions, detected)", ""},
      {{{"GITHUB_ACTIONS", "true"}}, "",
       "ACTIONS_ID_TOKEN_REQUEST_URL and ACTIONS_ID_TOKEN_REQUEST_TOKEN are not set: give the "
       "job the permission id-token: write: set QO_SERVICE_ACCOUNT_KEY and "
       "QO_SERVICE_ACCOUNT_KEY_ID, or QO_IDENTITY_PROVIDER, or QO_PROVIDER_TOKEN_FILE"},
      {{{"QO_IDENTITY_PROVIDER", "github-actions"}}, "",
       "ACTIONS_ID_TOKEN_REQUEST_URL and ACTIONS_ID_TOKEN_REQUEST_TOKEN are not set: give the "
       "job the permission id-token: write"},
      {{{"QO_IDENTITY_PROVIDER", "AWS"}}, "",
       R"("AWS" is not a known CI system: want github-actions, gitlab, circleci or hcp-terraform)"},
      {{{"QO_IDENTITY_PROVIDER", "aws"}}, "", "no AWS region: set AWS_REGION"},
      {{{"QO_IDENTITY_PROVIDER", "gitlab"}}, "binding (gitlab)", ""},
      {{{"QO_PROVIDER_TOKEN_ENV", "MINE"}}, "binding (env)", ""},
      {{{"QO_PROVIDER_TOKEN_ENV", "MINE"}, {"QO_IDENTITY_PROVIDER", "auto"}}, "binding (env)", ""},
      {{{"TFC_RUN_ID", "run"}, {"QO_IDENTITY_PROVIDER", "auto"}},
       "binding (hcp-terraform, detected)", ""},
  };
  // The AWS configuration is the process's: no region and no instance
  // metadata here.
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION", "AWS_PROFILE", "AWS_CONFIG_FILE"}) {
    ::unsetenv(name);
  }
  ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  for (const Case& c : cases) {
    auto sa = ReadServiceAccount(Context(), "qor_sa_1", EnvOf(c.env));
    if (c.label.empty()) {
      ASSERT_FALSE(sa) << c.error;
      EXPECT_EQ(sa.error().Text(), c.error);
    } else {
      ASSERT_TRUE(sa) << c.label << ": " << sa.error().Text();
      EXPECT_EQ(sa->sign_in, c.label);
      EXPECT_EQ(sa->qor, "qor_sa_1");
      EXPECT_EQ(sa->provider != nullptr, c.label.starts_with("binding"));
    }
  }
}

TEST(ServiceAccountCredential, GitLabAndVariableTokens) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"QO_IDENTITY_PROVIDER", "gitlab"}, {"QO_ID_TOKEN", "from-qo-id"}}, "from-qo-id"},
      {{{"QO_IDENTITY_PROVIDER", "gitlab"}, {"QO_PROVIDER_TOKEN_ENV", "X"}, {"X", "from-x"},
        {"QO_ID_TOKEN", "no"}},
       "from-x"},
      {{{"QO_PROVIDER_TOKEN_ENV", "X"}, {"X", "from-x"}}, "from-x"},
      // A named provider other than gitlab ignores the variable.
      {{{"QO_IDENTITY_PROVIDER", "hcp-terraform"}, {"QO_PROVIDER_TOKEN_ENV", "X"}, {"X", "no"},
        {"TFC_WORKLOAD_IDENTITY_TOKEN", "from-tfc"}},
       "from-tfc"},
  };
  for (const Case& c : cases) {
    auto sa = ReadServiceAccount(Context(), "qor_sa_1", EnvOf(c.env));
    ASSERT_TRUE(sa) << sa.error().Text();
    auto form = sa->credential->Form(Context(), "https://auth.example/authn", false);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(form->at("subject_token"), c.want);
    EXPECT_EQ(form->at("service_account"), "qor_sa_1");
    // The binding's source keeps the newest token for the refusal hint.
    EXPECT_EQ(sa->provider->Token(), c.want);
  }
}

std::string Jwt(const std::string& claims) {
  auto b64 = [](std::string_view s) { return Base64Encode(s, Base64Alphabet::kUrl, false); };
  return b64(R"({"alg":"none"})") + "." + b64(claims) + ".sig";
}

TEST(ServiceAccountCredential, TheRefusalHint) {
  auto err = std::make_shared<StringWriter>();
  frame::System sys;
  sys.err = err;
  const Time now = *ParseRFC3339("2026-12-28T12:00:00Z");
  sys.now = [now] { return now; };
  ::setenv("TZ", "UTC", 1);
  ::tzset();

  struct Case {
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"", "The server refused the provider token, which is not a JWT.\n"},
      {"not-a-jwt", "The server refused the provider token, which is not a JWT.\n"},
      {" " + Jwt(R"({"iss":"https://ci.example","sub":"repo:x","aud":["a","b"],"exp":1798462800})") +
           "\n",
       "The server refused the provider token. Compare its claims with the identity binding:\n"
       "  iss  https://ci.example\n  sub  repo:x\n  aud  a, b\n  exp  at 1:00 PM\n"},
      {Jwt(R"({"iss":"i","aud":"one","sub":7})"),
       "The server refused the provider token. Compare its claims with the identity binding:\n"
       "  iss  i\n  sub  \n  aud  one\n"},
  };
  for (const Case& c : cases) {
    ProviderToken provider;
    authn::TokenSource source =
        provider.Keep([&](const Context&, std::string_view) -> Result<std::string> { return c.token; });
    if (!c.token.empty()) ASSERT_TRUE(source(Context(), "aud"));
    err->clear();
    provider.Hint(sys);
    EXPECT_EQ(err->str(), c.want) << c.token;
  }
  // The claims are the server's answer's words: no escape reaches the terminal.
  ProviderToken provider;
  (void)provider.Keep([](const Context&, std::string_view) -> Result<std::string> {
    return Jwt(R"({"iss":"i\u001b[31mred"})");
  })(Context(), "aud");
  err->clear();
  provider.Hint(sys);
  EXPECT_THAT(err->str(), HasSubstr("  iss  i"));
  EXPECT_EQ(err->str().find('\x1b'), std::string::npos) << err->str();
}

TEST(ServiceAccountCredential, TheEngineAccountAndTheRow) {
  auto err = std::make_shared<StringWriter>();
  frame::System sys;
  sys.err = err;
  sys.envs = &env::Builtin();
  std::map<std::string, std::string> vars = {{"QO_IDENTITY_PROVIDER", "gitlab"},
                                             {"QO_ID_TOKEN", "t"}};
  int lookups = 0;
  sys.getenv = [&](std::string_view name) {
    ++lookups;
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
  frame::Invocation inv;
  inv.sys = &sys;
  inv.env_flag = "stg";
  inv.service_account_qor = "qor_sa_1";
  scope::Paths paths;
  paths.config_file = "/nonexistent/config.jsonc";

  // The account book's id, as the engine gives it.
  const AccountIDFunc id = [](std::string_view server, std::string_view user) {
    return std::string(server) + " " + std::string(user);
  };
  auto sa = EngineServiceAccount(inv, paths, id);
  ASSERT_TRUE(sa) << sa.error().Text();
  auto stg = *env::Builtin().Resolve("stg", {});
  EXPECT_EQ((*sa)->record.env, "stg");
  EXPECT_EQ((*sa)->record.name, "qor_sa_1");
  EXPECT_EQ((*sa)->record.server_url, stg.server_url);
  EXPECT_EQ((*sa)->record.id, stg.server_url + " qor_sa_1");
  ASSERT_TRUE((*sa)->refused);
  (*sa)->refused();
  EXPECT_EQ(err->str(), "The server refused the provider token, which is not a JWT.\n");

  // The credential is read once for the invocation.
  const int after_first = lookups;
  EXPECT_EQ(ServiceAccountRow(inv).sign_in, "binding (gitlab)");
  EXPECT_EQ(lookups, after_first);

  frame::Invocation bad;
  bad.sys = &sys;
  bad.env_flag = "prod";
  bad.service_account_qor = "qor_sa_3";
  vars = {{"QO_SERVICE_ACCOUNT_KEY", "x"}, {"QO_SERVICE_ACCOUNT_KEY_FILE", "y"}};
  auto row = ServiceAccountRow(bad);
  EXPECT_EQ(row.sign_in, "");
  EXPECT_EQ(row.error, "QO_SERVICE_ACCOUNT_KEY and QO_SERVICE_ACCOUNT_KEY_FILE exclude each other");
  EXPECT_EQ(EngineServiceAccount(bad, paths, id).error().Text(), row.error);

  // A key gives no refusal callback.
  TempDir tmp;
  vars = {{"QO_SERVICE_ACCOUNT_KEY", Pem(tmp)}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k"}};
  frame::Invocation keyed;
  keyed.sys = &sys;
  keyed.env_flag = "prod";
  keyed.service_account_qor = "qor_sa_2";
  auto with_key = EngineServiceAccount(keyed, paths, id);
  ASSERT_TRUE(with_key) << with_key.error().Text();
  EXPECT_FALSE((*with_key)->refused);
  EXPECT_TRUE(std::dynamic_pointer_cast<authn::Key>((*with_key)->credential));
}

}  // namespace
}  // namespace qo::signin
