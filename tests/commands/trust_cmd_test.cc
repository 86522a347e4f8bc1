// qo trust status and request as people and scripts read them, over the
// in-process road to a stand-in engine that answers what each case needs;
// and the sentence of each standing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "commands/runs.h"
#include "commands/support/engine_road.h"
#include "commands/trust.h"
#include "daemon/inprocess.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "frame/root.h"

namespace qo::commands {
namespace {

using ::testing::HasSubstr;

class StubEngine : public daemon::UnimplementedEngine {
 public:
  v1::TrustStatusResponse status;
  std::vector<v1::TrustRequestResponse> events;
  v1::TrustOrgSelector seen;

  Result<v1::TrustStatusResponse> TrustStatus(const Context&,
                                              const v1::TrustStatusRequest& req) override {
    seen = req.selector();
    return status;
  }
  ::qo::Status TrustRequest(const Context&, const v1::TrustRequestRequest& req,
                            const Send<v1::TrustRequestResponse>& send) override {
    seen = req.selector();
    for (const auto& ev : events) QO_TRY(send(ev));
    return Ok();
  }
};

google::protobuf::Timestamp At(int64_t seconds) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(seconds);
  return ts;
}

class TrustCmdTest : public qo::testing::EngineRoadTest<StubEngine> {
 protected:
  static v1::OrgTrust Org(std::string id, std::string name) {
    v1::OrgTrust o;
    o.set_org_qor(std::move(id));
    o.set_org_name(std::move(name));
    return o;
  }
};

const std::vector<std::string> kWords = {"acorn", "boss", "fly", "battle", "rubber", "wasp"};

TEST_F(TrustCmdTest, StatusTextJSONAndExitCode) {
  v1::DeviceKey* key = engine_.status.mutable_device_key();
  key->set_store("software key");
  for (const auto& w : kWords) key->add_words(w);
  v1::OrgTrust acme = Org("qor:test:org:acme1", "Acme");
  acme.mutable_verified()->set_holds_org_trust_key(true);
  *acme.mutable_verified()->mutable_since() = At(86400);
  for (const auto& w : kWords) acme.add_anchor_words(w);
  *acme.mutable_pinned_at() = At(1767225600);  // Jan 1, 2026
  *engine_.status.add_orgs() = acme;
  v1::OrgTrust beta = Org("qor:test:org:beta2", "Beta");
  beta.mutable_no_org_trust();
  *engine_.status.add_orgs() = beta;

  ASSERT_TRUE(RunTrustStatus(inv_, {}));
  EXPECT_EQ(out_->str(),
            "Device key    software key\n"
            "Your words    1 acorn\n"
            "              2 boss\n"
            "              3 fly\n"
            "              4 battle\n"
            "              5 rubber\n"
            "              6 wasp\n"
            "Acme\n"
            "  This device   Verified. This device holds the org trust key.\n"
            "  Anchor        acorn boss fly battle rubber wasp (pinned Jan 1, 2026)\n"
            "Beta\n"
            "  No org trust yet.\n");
  EXPECT_EQ(engine_.seen.account(), "alice");
  EXPECT_EQ(engine_.seen.env(), "prod");

  out_->clear();
  inv_.json = true;
  ASSERT_TRUE(RunTrustStatus(inv_, {}));
  Json doc = Json::parse(out_->str());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["orgs"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("org", "org_name", "standing", "holds_org_trust_key",
                                           "since", "anchor_words", "pinned_at"));
  EXPECT_EQ(doc["orgs"][1].dump(),
            R"({"org":"qor:test:org:beta2","org_name":"Beta","standing":"no_org_trust"})");
  EXPECT_EQ(doc["device_key"]["store"], "software key");

  // An org that failed to read fails the command after everything printed.
  inv_.json = false;
  out_->clear();
  v1::OrgTrust failed = Org("qor:test:org:gamma", "Gamma");
  failed.set_error("reading the org's anchor: deadline_exceeded");
  *engine_.status.add_orgs() = failed;
  ::qo::Status status = RunTrustStatus(inv_, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "");
  EXPECT_EQ(frame::ExitCode(status), 1);
  EXPECT_THAT(out_->str(), HasSubstr("Gamma\n  This device   Unknown. reading the org's anchor: "
                                     "deadline_exceeded\n"));

  // No orgs: the device key part alone, and success.
  engine_.status.clear_orgs();
  inv_.json = true;
  out_->clear();
  ASSERT_TRUE(RunTrustStatus(inv_, {}));
  EXPECT_EQ(Json::parse(out_->str())["orgs"].dump(), "[]");
}

TEST_F(TrustCmdTest, RequestNoWaitShowsTheWordsAndTheLink) {
  v1::TrustRequestResponse created;
  v1::TrustRequestCreated* c = created.mutable_created();
  c->set_org_qor("qor:test:org:acme1");
  c->set_org_name("Acme");
  for (const auto& w : kWords) c->add_words(w);
  c->mutable_request()->set_id("vr-1");
  c->mutable_request()->set_link("https://127.0.0.1:1/orgs/acme1/verify/tok");
  *c->mutable_request()->mutable_created_at() = At(0);
  engine_.events = {created};
  v1::TrustRequestResponse waiting;
  waiting.mutable_waiting();
  engine_.events.push_back(waiting);

  inv_.no_wait = true;
  ::qo::Status status = RunTrustRequest(inv_, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(frame::ExitCode(status), 75);
  EXPECT_EQ(out_->str(),
            "Your six words:\n  1 acorn\n  2 boss\n  3 fly\n  4 battle\n  5 rubber\n  6 wasp\n"
            "Nobody got the request. Send this link to someone in Acme who has a verified "
            "device, and read them your six words:\n"
            "  https://127.0.0.1:1/orgs/acme1/verify/tok\n");

  out_->clear();
  inv_.json = true;
  status = RunTrustRequest(inv_, {});
  ASSERT_FALSE(status);
  Json doc = Json::parse(out_->str());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("org", "org_name", "words", "request", "state"));
  EXPECT_EQ(doc["state"], "waiting");
  keys.clear();
  for (const auto& [k, v] : doc["request"].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "link", "own_device_notified", "created_at"));
}

TEST_F(TrustCmdTest, RequestEnds) {
  struct Case {
    v1::TrustRequestResponse event;
    std::string line;
    int exit;  // 0: success
    std::string state;
  };
  v1::TrustRequestResponse already;
  already.mutable_verified()->set_already(true);
  already.mutable_verified()->set_org_name("Acme");
  already.mutable_verified()->set_org_qor("qor:test:org:acme1");
  v1::TrustRequestResponse mismatch;
  mismatch.mutable_mismatch();
  v1::TrustRequestResponse expired;
  expired.mutable_gone()->set_expired(true);
  v1::TrustRequestResponse closed;
  closed.mutable_gone();
  const std::vector<Case> cases = {
      {already, "This device is already verified in Acme.\n", 0, "already_verified"},
      {mismatch,
       "The verifier said the words don't match, so the request is closed. Run qo trust "
       "request to open a new one.\n",
       1, "mismatch"},
      {expired, "The request expired. Run qo trust request to open a new one.\n", 1, "expired"},
      {closed, "A newer request of this device closed this one.\n", 1, "closed"},
  };
  for (const Case& c : cases) {
    engine_.events = {c.event};
    out_->clear();
    inv_.json = false;
    ::qo::Status status = RunTrustRequest(inv_, {});
    EXPECT_EQ(out_->str(), c.line);
    EXPECT_EQ(status ? 0 : frame::ExitCode(status), c.exit) << c.state;
    out_->clear();
    inv_.json = true;
    (void)RunTrustRequest(inv_, {});
    Json doc = Json::parse(out_->str());
    EXPECT_EQ(doc["state"], c.state);
    if (c.state == "already_verified") {
      EXPECT_EQ(doc["org"], "qor:test:org:acme1");
    }
  }
}

TEST(TrustStandingWords, EachStanding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"org":"qor:test:org:acme1","standing":"error","error":"boom"})", "Unknown. boom"},
      {R"({"org":"qor:test:org:acme1","standing":"verified","holds_org_trust_key":true})",
       "Verified. This device holds the org trust key."},
      {R"({"org":"qor:test:org:acme1","standing":"verified"})",
       "Verified by an org trust team member"},
      {R"({"org":"qor:test:org:acme1","standing":"verified","verifier":"bob@example.com"})",
       "Verified by bob@example.com"},
      {R"({"org":"qor:test:org:acme1","standing":"unverified","anchor_changed":true})",
       "Not verified. The org's anchor changed. Run qo trust anchor --repin --org acme1, then "
       "qo trust request --org acme1."},
      {R"({"org":"qor:test:org:acme1","standing":"unverified","no_device_key":true})",
       "Not verified. This account has no device key on this computer."},
      {R"({"org":"qor:test:org:acme1","standing":"unverified","request":{"id":"r"}})",
       "Not verified. A request waits for a verifier. Run qo trust request --org acme1 to "
       "follow it."},
      {R"({"org":"qor:test:org:acme1","standing":"unverified"})",
       "Not verified. Run qo trust request --org acme1."},
  };
  for (const auto& [org, words] : cases) EXPECT_EQ(StandingWords(Json::parse(org)), words) << org;
}

}  // namespace
}  // namespace qo::commands
