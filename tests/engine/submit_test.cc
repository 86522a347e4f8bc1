// The engine's generic submission against the local fake of the service:
// where the call goes when the account's server URL ends in slashes, and
// an answer that holds neither a result nor a ticket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/support/fake_accounts.h"
#include "engine/support/fixture.h"
#include "fakeservice/support/fake_service.h"
#include "quellora/vaultuse/v1/typed_sign_raw.pb.h"

namespace qo::engine {
namespace {

using testing::EngineFixture;
using testing::FakeService;

constexpr std::string_view kVault = "7HdeF3kQm9WxLp2Z";
const std::string kSignRaw = "/quellora.vaultuse.v1.VaultUseService/SignRaw";

FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// An engine whose account reaches the fake, its server URL ending in "//".
struct SubmitEngine {
  SubmitEngine() : f(Options()) {
    account = f.Linked("local", "dev", "dev@example.test");
    EXPECT_TRUE(f.engine->book().SetDefault(account));
  }

  static engine::Options Options() { return testing::FakeAccountOptions(Fake); }

  Result<Submitted> SignRaw(const std::string& key_id) {
    ::quellora::vaultuse::v1::SignRawRequest sign;
    sign.mutable_base()->set_vault_id(std::string(kVault));
    sign.mutable_base()->set_key_id(key_id);
    v1::SubmitRequest req;
    req.set_env("local");
    req.set_procedure(kSignRaw);
    req.set_request(sign.SerializeAsString());
    req.set_function("quellora.rawsign/sign");
    req.set_subject(std::string(kVault) + "/open/key");
    req.set_reason("r");
    return f.engine->Submit(Context::Background(), req);
  }

  EngineFixture f;
  account::Record account;
};

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Control("POST", "/reset");
    Fake().Control("POST", "/auth", {{"check", false}});
    key_ = Fake().Control("POST", "/records",
                          {{"path", std::string(kVault) + "/open/key"},
                           {"kind", "signing-key"}})["id"];
    // The record holds no keys: the signature is the bytes set here.
    Fake().Control("POST", "/output", {{"procedure", "SignRaw"}, {"output", "U2lnblJhdyBvdXRwdXQ="}});
  }
  std::string key_;
};

TEST_F(SubmitTest, OneSlashBetweenTheServerURLAndTheProcedure) {
  SubmitEngine t;
  Result<Submitted> s = t.SignRaw(key_);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->result);
  EXPECT_EQ(s->result->output(), "SignRaw output");
  nlohmann::json calls = Fake().Calls(kSignRaw);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["path"], kSignRaw);
}

TEST_F(SubmitTest, AnAnswerWithNeitherResultNorTicketStoresNothing) {
  Fake().Control("POST", "/script", {{"procedure", "SignRaw"}, {"script", "neither"}});
  SubmitEngine t;
  Result<Submitted> s = t.SignRaw(key_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the server answered with neither a result nor a ticket");
  EXPECT_EQ(*t.f.store->List("tickets"), std::vector<std::string>{});
}

}  // namespace
}  // namespace qo::engine
