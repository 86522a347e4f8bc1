// The test twin qo-develop points at a server of the developer's choice, and
// qo itself knows only its built-in environments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;

class DevelopTwinTest : public ::testing::Test {
 protected:
  QoResult Dev(std::vector<std::string> args) {
    return RunQoDevelop(args, {{"HOME", home_.path()}, {"USER", "dev"}});
  }
  QoResult Qo(std::vector<std::string> args) {
    return RunQo(args, {{"HOME", home_.path()}});
  }
  void TearDown() override { (void)Dev({"daemon", "stop"}); }

  TempDir home_;
};

TEST_F(DevelopTwinTest, LocalEnvironmentNamesTheConfiguredServer) {
  QoResult set = Dev({"config", "set", "server.url", "https://127.0.0.1:8443"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "server.url = https://127.0.0.1:8443\n");
  set = Dev({"config", "set", "server.ca_file", home_.Join("ca.pem")});
  ASSERT_EQ(set.code, 0) << set.err;

  QoResult status = Dev({"--env", "local", "status", "--output", "json"});
  ASSERT_EQ(status.code, 0) << status.err;
  auto doc = nlohmann::json::parse(status.out);
  EXPECT_EQ(doc["env"]["name"], "local");
  EXPECT_EQ(doc["env"]["server"], "https://127.0.0.1:8443");
  EXPECT_EQ(doc["env"]["auth"], "https://127.0.0.1:8443");
  EXPECT_EQ(doc["env"]["app"], "https://127.0.0.1:8443");

  // server.env may name it too.
  ASSERT_EQ(Dev({"config", "set", "server.env", "local"}).code, 0);
  status = Dev({"status", "--output", "json"});
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(nlohmann::json::parse(status.out)["env"]["server"],
            "https://127.0.0.1:8443");

  // qo reads the same file and still knows prod and stg only.
  QoResult get = Qo({"config", "get", "server.url"});
  EXPECT_EQ(get.code, 1);
  EXPECT_THAT(get.err, HasSubstr("server.url is a develop-build setting: this "
                                 "release build reaches prod and stg only"));
  QoResult env = Qo({"--env", "local", "status", "--output", "json"});
  ASSERT_EQ(env.code, 0) << env.err;
  EXPECT_EQ(nlohmann::json::parse(env.out)["env"]["error"],
            "unknown environment \"local\": this qo knows prod, stg");
}

TEST_F(DevelopTwinTest, LocalWithoutServerSaysWhatToSet) {
  QoResult status = Dev({"--env", "local", "status", "--output", "json"});
  ASSERT_EQ(status.code, 0) << status.err;
  auto doc = nlohmann::json::parse(status.out);
  EXPECT_EQ(doc["env"]["error"],
            "the local environment needs server.url: run qo config set "
            "server.url https://host:port");
}

TEST_F(DevelopTwinTest, ServerURLMustBeAnHttpsOrigin) {
  for (const char* bad :
       {"http://127.0.0.1:8443", "https://h/p", "https://h/", "https://h?q",
        "https://h#f", "https://u@h", "https://h:0", "https://h:70000",
        "https://h:x", "https://", "127.0.0.1:8443"}) {
    QoResult set = Dev({"config", "set", "server.url", bad});
    EXPECT_EQ(set.code, 1) << bad;
    EXPECT_EQ(set.err, "qo: server.url: \"" + std::string(bad) +
                           "\" is not https://host[:port] (no path, query, "
                           "fragment or user)\n")
        << bad;
  }
  for (const char* good : {"https://h", "https://[::1]:9", "https://h.example:443"}) {
    EXPECT_EQ(Dev({"config", "set", "server.url", good}).code, 0) << good;
  }
  QoResult ca = Dev({"config", "set", "server.ca_file", "ca.pem"});
  EXPECT_EQ(ca.code, 1);
  EXPECT_THAT(ca.err, HasSubstr("server.ca_file: the CA file must be an "
                                "absolute path, not \"ca.pem\""));
}

}  // namespace
}  // namespace qo::testing
