// A service account's sign-in as qo status shows it, from the environment a
// CI job would give; and the state key's file checks as qo doctor shows them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A shell script run by the account that runs qo, so that what it makes is
// that account's.
QoResult ShAsQoUser(const std::string& script, const std::map<std::string, std::string>& env) {
  return RunArgv(AsQoUser({"/bin/sh", "-c", script}), env);
}

class ServiceAccountStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is made by the account that runs qo, in its own folder.
    QoResult made = ShAsQoUser("openssl ecparam -name prime256v1 -genkey -out " + key_file_ +
                                   " && printf 'h.e.y\\n' > " + token_file_,
                               {{"HOME", home_.path()}});
    ASSERT_EQ(made.code, 0) << made.err;
    pem_ = ReadFile(key_file_);
  }

  // The service-account part of the status document's service-account row.
  nlohmann::json Row(std::map<std::string, std::string> env) {
    env["HOME"] = home_.path();
    env["QO_SERVICE_ACCOUNT"] = "qor_sa_test";
    QoResult status = RunQo({"status", "--output", "json"}, env);
    auto doc = nlohmann::json::parse(status.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << status.out << status.err;
    if (doc.is_discarded()) return {};
    EXPECT_EQ(doc["service_account"]["name"], "qor_sa_test");
    return doc["service_account"]["service_account"];
  }

  TempDir home_;
  std::string key_file_ = home_.Join("sa.pem");
  std::string token_file_ = home_.Join("token");
  std::string pem_;
};

TEST_F(ServiceAccountStatusTest, SignInLabelsAndRefusals) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string sign_in;  // empty: `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"QO_SERVICE_ACCOUNT_KEY_FILE", key_file_}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}},
       "key (file)", ""},
      {{{"QO_SERVICE_ACCOUNT_KEY", pem_}, {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}}, "key (env)", ""},
      {{{"QO_SERVICE_ACCOUNT_KEY", pem_}, {"QO_SERVICE_ACCOUNT_KEY_FILE", key_file_}}, "",
       "QO_SERVICE_ACCOUNT_KEY and QO_SERVICE_ACCOUNT_KEY_FILE exclude each other"},
      {{{"QO_SERVICE_ACCOUNT_KEY_FILE", home_.Join("nope.pem")},
        {"QO_SERVICE_ACCOUNT_KEY_ID", "k1"}},
       "", "reading QO_SERVICE_ACCOUNT_KEY_FILE: open " + home_.Join("nope.pem") +
               ": no such file or directory"},
      {{}, "",
       "no CI system found to give a provider token: set QO_SERVICE_ACCOUNT_KEY and "
       "QO_SERVICE_ACCOUNT_KEY_ID, or QO_IDENTITY_PROVIDER, or QO_PROVIDER_TOKEN_FILE"},
      {{{"QO_PROVIDER_TOKEN_FILE", token_file_}, {"QO_IDENTITY_PROVIDER", "github-actions"}},
       "binding (file)", ""},
      {{{"GITHUB_ACTIONS", "true"}, {"ACTIONS_ID_TOKEN_REQUEST_URL", "http://127.0.0.1:9/t"},
        {"ACTIONS_ID_TOKEN_REQUEST_TOKEN", "r"}},
       "binding (github-actions, detected)", ""},
      {{{"QO_IDENTITY_PROVIDER", "AWS"}}, "",
       R"("AWS" is not a known CI system: want github-actions, gitlab, circleci or hcp-terraform)"},
  };
  for (const Case& c : cases) {
    nlohmann::json part = Row(c.env);
    if (c.sign_in.empty()) {
      EXPECT_EQ(part, nlohmann::json({{"error", c.error}})) << c.error;
    } else {
      EXPECT_EQ(part, nlohmann::json({{"sign_in", c.sign_in}})) << c.sign_in;
    }
  }
}

TEST(StateKeyDoctorTest, AKeyFileOthersCanReachFailsTheRow) {
  TempDir home;
  TempDir state;
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"QO_STATE_DIR", state.path()}};
  const std::string key = state.Join("state.key");
  auto doctor = [&] { return RunQo({"doctor"}, env); };
  auto sh = [&](const std::string& script) {
    QoResult r = ShAsQoUser(script, env);
    ASSERT_EQ(r.code, 0) << r.err;
  };
  sh("head -c 32 /dev/urandom > " + key + " && chmod 0644 " + key);
  QoResult open = doctor();
  EXPECT_EQ(open.code, 1);
  EXPECT_THAT(open.out, HasSubstr("fail  state key     the state key " + key +
                                  " must be a regular file of mode 0600, not -rw-r--r--: run "
                                  "chmod 600 " + key + "\n"));

  sh("mv " + key + " " + key + ".real && chmod 0600 " + key + ".real && ln -s " + key +
     ".real " + key);
  QoResult link = doctor();
  EXPECT_EQ(link.code, 1);
  EXPECT_THAT(link.out, HasSubstr("fail  state key     the state key " + key +
                                  " must be a regular file of mode 0600, not L"));

  sh("rm " + key + " && mv " + key + ".real " + key);
  QoResult good = doctor();
  EXPECT_THAT(good.out, HasSubstr("state key     a file with an ACL for this user alone, " + key))
      << good.out;
  EXPECT_THAT(good.out, Not(HasSubstr("fail  state key")));
}

}  // namespace
}  // namespace qo::testing
