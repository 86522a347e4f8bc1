#include "commands/ssh_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/io.h"
#include "commands/results.h"
#include "frame/system.h"

namespace qo::commands {
namespace {

namespace v1 = ::dadovizorevorire::qodaemon::v1;

class PrintSSHAgentCertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    sys_.out = out_;
    sys_.err = err_;
    // 2026-12-25 10:00:00 UTC.
    sys_.now = [] { return Time(std::chrono::seconds(1798192800)); };
    inv_.sys = &sys_;
  }
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err_ = std::make_shared<StringWriter>();
  frame::System sys_;
  frame::Invocation inv_;
};

TEST_F(PrintSSHAgentCertTest, TextAndJson) {
  v1::SSHCertificate cert;
  cert.set_account_name("dev@example.test");
  cert.set_principal("v/demo/\x1b[31mdev");
  cert.add_principals("dev@example.test");
  cert.add_principals("ops");
  cert.set_key_fingerprint("SHA256:abc");
  cert.mutable_valid_before()->set_seconds(1798192800 + 8 * 3600 - 60);
  ASSERT_TRUE(PrintSSHAgentCert(inv_, cert));
  EXPECT_THAT(out_->str(),
              ::testing::StartsWith("The qo agent serves a certificate from v/demo/"));
  EXPECT_THAT(out_->str(), ::testing::HasSubstr(" until 5:59 PM.\nIt logs in as "
                                                "dev@example.test, ops.\n"));
  EXPECT_EQ(out_->str().find('\x1b'), std::string::npos);

  out_->clear();
  inv_.json = true;
  v1::TicketResult result;
  *result.mutable_ssh_certificate() = cert;
  ASSERT_TRUE(PrintResult(inv_, "quellora.ssh/mint-user-cert", result));
  Json doc = Json::parse(out_->str());
  EXPECT_EQ(doc["account"], "dev@example.test");
  EXPECT_EQ(doc["key_fingerprint"], "SHA256:abc");
  EXPECT_EQ(doc["principals"], Json::array({"dev@example.test", "ops"}));
  EXPECT_EQ(doc["valid_before"], "2026-12-25T17:59:00Z");
}

}  // namespace
}  // namespace qo::commands
