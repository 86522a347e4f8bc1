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

// A principal's lifetime as the command offers it.
TEST(WindowOfTest, Lifetimes) {
  using namespace std::chrono;
  namespace sshv2 = ::quellora::enclaveservices::ssh::v2;
  auto fixed = [](int64_t s) {
    sshv2::Lifetime l;
    l.mutable_fixed()->mutable_value()->set_seconds(s);
    return l;
  };
  auto range = [](int64_t def, int64_t min, int64_t max) {
    sshv2::Lifetime l;
    auto* m = l.mutable_modifiable();
    if (def >= 0) m->mutable_default_value()->mutable_value()->set_seconds(def);
    m->mutable_range()->mutable_min()->set_seconds(min);
    m->mutable_range()->mutable_max()->set_seconds(max);
    return l;
  };
  struct Case {
    std::string name;
    sshv2::Lifetime lifetime;
    bool ok;
    CertWindow want;
  };
  sshv2::Lifetime no_value;
  no_value.mutable_fixed();
  sshv2::Lifetime no_range;
  no_range.mutable_modifiable()->mutable_default_value()->mutable_value()->set_seconds(60);
  const Case cases[] = {
      {"fixed 8h", fixed(8 * 3600), true, {true, hours(8), hours(8), hours(8)}},
      {"fixed 0 goes to the daemon", fixed(0), true, {true, {}, {}, {}}},
      {"default below the range", range(1800, 3600, 12 * 3600), true,
       {false, hours(1), hours(1), hours(12)}},
      {"default above the range", range(13 * 3600, 3600, 12 * 3600), true,
       {false, hours(1), hours(1), hours(12)}},
      {"no default", range(-1, 600, 2700), true, {false, minutes(10), minutes(10), minutes(45)}},
      {"a default inside", range(7200, 3600, 12 * 3600), true,
       {false, hours(2), hours(1), hours(12)}},
      {"one point", range(3600, 3600, 3600), true, {false, hours(1), hours(1), hours(1)}},
      {"none", sshv2::Lifetime(), false, {}},
      {"fixed without value", no_value, false, {}},
      {"modifiable without range", no_range, false, {}},
      {"min zero", range(60, 0, 3600), false, {}},
      {"max below min", range(60, 3600, 60), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CertWindow> w = WindowOf(c.lifetime);
    ASSERT_EQ(bool(w), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error().Text(), "the principal sets no certificate lifetime");
      continue;
    }
    EXPECT_EQ(w->fixed, c.want.fixed);
    EXPECT_EQ(w->def, c.want.def);
    EXPECT_EQ(w->min, c.want.min);
    EXPECT_EQ(w->max, c.want.max);
  }
  CertWindow eight{true, hours(8), hours(8), hours(8)};
  EXPECT_TRUE(CheckCertDuration(eight, hours(8), "v/p"));
  EXPECT_EQ(CheckCertDuration(eight, hours(1), "v/p").error().Text(),
            "--duration 1h0m0s: v/p issues certificates for exactly 8h0m0s");
  CertWindow span{false, hours(1), hours(1), hours(12)};
  EXPECT_TRUE(CheckCertDuration(span, hours(12), "v/p"));
  EXPECT_EQ(CheckCertDuration(span, minutes(59), "v/p").error().Text(),
            "--duration 59m0s: v/p issues certificates for 1h0m0s to 12h0m0s");
}

}  // namespace
}  // namespace qo::commands
