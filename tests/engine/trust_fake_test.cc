// The engine's org trust operations against the local fake of the service,
// whose keys, statements and checks are JavaScript: a request answered with
// the sealed org trust key, the answers qo refuses, the bundles the probe
// finds, a changed anchor and its repin, and what reaches the store and the
// wire.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/io.h"
#include "engine/support/fixture.h"
#include "engine/trust/trust.h"
#include "fakeservice/support/shared_fake.h"
#include "frame/logging.h"

namespace qo::engine::trust {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kAcme = "qor:test:org:acme1";
const std::string kBeta = "qor:test:org:beta2";
const std::string kAlice = "qor:test:user:alice";
const std::string kBob = "qor:test:user:bob";
const std::string kService = "/quellora.orgtrust.v1.OrgTrustService/";

class TrustFakeTest : public qo::testing::SharedFakeTest {
 protected:
  void SetUp() override {
    // The account's connection here is a plain one: the caller is named below.
    ResetFake(/*check_bearer=*/false);
    const json members = json::array({{{"user_id", kAlice}, {"email", "alice@example.com"}},
                                      {{"user_id", kBob}, {"email", "bob@example.com"}}});
    json orgs = fake_->Control(
        "POST", "/orgtrust/orgs",
        {{"orgs", json::array({{{"id", kAcme}, {"name", "Acme"}, {"members", members}},
                               {{"id", kBeta},
                                {"name", "Beta"},
                                {"members", members},
                                {"org_trust", false}}})}});
    acme_ = orgs["orgs"][0];
    fake_->Control("POST", "/orgtrust/caller", {{"user_qor", kAlice}});

    logs_ = std::make_shared<StringWriter>();
    Options o;
    o.log = logging::NewCLI(logs_, logging::Level::kDebug);
    // Polls follow at once, unless the stream's context ended.
    o.sleep = [](const Context& ctx, Duration) -> Status {
      if (ctx.WaitFor(std::chrono::milliseconds(20))) return Fail(*ctx.Err());
      return Ok();
    };
    f_.emplace(std::move(o));
    env_ = {"local", fake_->url(), fake_->url(), fake_->url(), fake_->ca_file(), std::nullopt};
    f_->resolver->Add(env_);
    rec_ = f_->Linked("local", "alice", "alice@example.com");
    rec_.server_url = fake_->url();
    rec_.user_qor = kAlice;
    ASSERT_TRUE(f_->engine->book().Save(rec_));
    IdentityChoice made = f_->engine->IdentityFor(rec_, true);
    ASSERT_TRUE(made.entry.identity);
    ASSERT_TRUE(f_->engine->SaveDevice(rec_.id, made.entry, true));
    http::ClientOptions options;
    options.ca_file = fake_->ca_file();
    auto sender = http::Client::New(options);
    ASSERT_TRUE(sender) << sender.error().Text();
    std::shared_ptr<http::RequestSender> http = *sender;
    client_ = [this, http](const account::Record& r) -> Result<AccountClient> {
      return AccountClient{r, env_, http, nullptr};
    };
  }

  Ops ops() { return Ops(*f_->engine, client_); }

  v1::TrustOrgSelector Selector(std::string org = "") {
    v1::TrustOrgSelector s;
    s.set_account("alice");
    s.set_env("local");
    s.set_org(std::move(org));
    return s;
  }

  Result<v1::TrustStatusResponse> StatusOf(bool register_device = false) {
    v1::TrustStatusRequest req;
    *req.mutable_selector() = Selector();
    req.set_register_(register_device);
    return ops().TrustStatus(Context(), req);
  }

  // Follows a request in Acme; `on_created` runs when the request is open.
  struct Followed {
    std::vector<v1::TrustRequestResponse> events;
    ::qo::Status result = Ok();
  };
  Followed Follow(const std::function<void()>& on_created) {
    Followed out;
    v1::TrustRequestRequest req;
    *req.mutable_selector() = Selector("acme1");
    out.result = ops().TrustRequest(Context(), req, [&](const v1::TrustRequestResponse& ev) {
      out.events.push_back(ev);
      if (ev.has_waiting() && on_created) on_created();
      return ::qo::Status(Ok());
    });
    return out;
  }

  // The stored entry, members in their stored order.
  Json Stored() {
    Result<Json> got = f_->store->Get(StateName(rec_.id));
    return got ? *got : Json();
  }
  std::string DeviceSum() {
    auto entry = f_->engine->DeviceOf(rec_.id);
    crypto::Bytes sum = entry->identity->Sum();
    return std::string(sum.begin(), sum.end());
  }

  json acme_;
  std::shared_ptr<StringWriter> logs_;
  std::optional<qo::testing::EngineFixture> f_;
  env::Env env_;
  account::Record rec_;
  State::ClientFn client_;
};

TEST_F(TrustFakeTest, ARequestAnsweredWithTheSealedKey) {
  Followed followed = Follow([] { fake_->Control("POST", "/orgtrust/answer", {{"seal", "ok"}}); });
  ASSERT_TRUE(followed.result) << followed.result.error().Text();
  ASSERT_GE(followed.events.size(), 3u);
  const v1::TrustRequestCreated& created = followed.events[0].created();
  EXPECT_FALSE(created.reused());
  EXPECT_EQ(created.request().link(),
            fake_->url() + "/orgs/acme1/verify/" +
                fake_->Control("GET", "/orgtrust/state")["requests"][0]["token"].get<std::string>());
  json state = fake_->Control("GET", "/orgtrust/state");
  ASSERT_EQ(state["devices"].size(), 1u);
  EXPECT_EQ(std::vector<std::string>(created.words().begin(), created.words().end()),
            state["devices"][0]["words"].get<std::vector<std::string>>());
  const v1::TrustVerified& verified = followed.events.back().verified();
  EXPECT_EQ(verified.org_qor(), kAcme);
  EXPECT_EQ(verified.org_name(), "Acme");
  EXPECT_TRUE(verified.holds_org_trust_key());

  // The key the fake made and sealed in JavaScript passed the pair check.
  Result<v1::TrustStatusResponse> status = StatusOf();
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_EQ(status->orgs_size(), 2);
  EXPECT_TRUE(status->orgs(0).verified().holds_org_trust_key());
  EXPECT_EQ(std::vector<std::string>(status->orgs(0).anchor_words().begin(),
                                     status->orgs(0).anchor_words().end()),
            acme_["anchor_words"].get<std::vector<std::string>>());
  EXPECT_TRUE(status->orgs(1).has_no_org_trust());

  Json stored = Stored();
  std::vector<std::string> members;
  for (const auto& [k, v] : stored[kAcme].items()) members.push_back(k);
  EXPECT_THAT(members, ElementsAre("anchor", "pinned_at", "key", "identity_sum", "since"));
  EXPECT_EQ(stored[kBeta].dump(), "{}");
  EXPECT_EQ(*Base64Decode(stored[kAcme]["anchor"].get<std::string>()),
            *Base64Decode(acme_["anchor_b64"].get<std::string>()));
  EXPECT_EQ(*Base64Decode(stored[kAcme]["identity_sum"].get<std::string>()), DeviceSum());

  // The wire: device kind 4 and a checked reception key set; every org
  // trust call under its own deadline of 30 s, the org service's none.
  bool created_seen = false;
  const json calls = fake_->Control("GET", "/orgtrust/state")["calls"];
  for (const json& call : calls) {
    ASSERT_FALSE(call["timeout_ms"].is_null()) << call.dump();
    int ms = std::stoi(call["timeout_ms"].get<std::string>());
    EXPECT_LE(ms, 30000);
    EXPECT_GT(ms, 29000);
    if (call["procedure"] == "CreateVerificationRequest") {
      created_seen = true;
      EXPECT_THAT(call["body_hex"].get<std::string>(), HasSubstr("1804"));
      EXPECT_EQ(call["checks"]["reception_keyset"], "ok");
    }
    if (call["procedure"] == "RegisterDevice") EXPECT_EQ(call["checks"]["self_delegation"], "ok");
  }
  EXPECT_TRUE(created_seen);
  const json org_calls = fake_->Calls("/quellora.orgsvc.v1.OrgService/*");
  for (const json& call : org_calls) {
    EXPECT_FALSE(call["headers"].contains("connect-timeout-ms"));
  }
}

TEST_F(TrustFakeTest, RefusedAnswersLeaveNoKeyAndNoRequest) {
  struct Case {
    std::string control;  // "answer" or "request-state"
    json body;
    std::string error;    // the stream's error, or empty
    std::string event;    // "mismatch", "expired", "closed"
  };
  const std::vector<Case> cases = {
      {"answer", {{"seal", "other-request"}},
       "the org trust key sent to this device in org acme1 does not open, so qo does not "
       "trust it: run qo trust request again: orgtrust: sealed key does not open",
       ""},
      {"answer", {{"seal", "other-org"}}, "does not open", ""},
      {"answer", {{"seal", "other-device"}}, "does not open", ""},
      {"answer", {{"seal", "none"}},
       "the server sent this device in org acme1 no org trust key, so qo does not trust the "
       "verification: run qo trust request again",
       ""},
      {"request-state", {{"state", "rejected"}}, "", "mismatch"},
      {"request-state", {{"state", "closed"}}, "", "closed"},
      {"request-state", {{"state", "gone"}}, "", "expired"},
  };
  for (const Case& c : cases) {
    SetUp();
    Followed followed = Follow([&] { fake_->Control("POST", "/orgtrust/" + c.control, c.body); });
    if (!c.error.empty()) {
      ASSERT_FALSE(followed.result) << c.body.dump();
      EXPECT_EQ(CodeOf(followed.result.error()), Code::kFailedPrecondition);
      EXPECT_THAT(followed.result.error().Text(), HasSubstr(c.error)) << c.body.dump();
    } else {
      ASSERT_TRUE(followed.result) << followed.result.error().Text();
      const v1::TrustRequestResponse& last = followed.events.back();
      std::string got = last.has_mismatch() ? "mismatch"
                        : last.has_gone()   ? (last.gone().expired() ? "expired" : "closed")
                                            : last.DebugString();
      EXPECT_EQ(got, c.event) << c.body.dump();
    }
    Json acme = Stored()[kAcme];
    EXPECT_FALSE(acme.contains("key")) << c.body.dump();
    EXPECT_FALSE(acme.contains("request")) << c.body.dump();
  }
}

TEST_F(TrustFakeTest, BundlesTheProbeFinds) {
  struct Case {
    std::string kind;
    bool verified;
    std::string verifier;
  };
  const std::vector<Case> cases = {
      {"org-key", true, ""},
      {"device", true, "bob@example.com"},
      {"bad-signature", false, ""},
      {"other-user", false, ""},
      {"other-device", false, ""},
      {"old-anchor", false, ""},
      {"steps:17", false, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    fake_->Control("POST", "/vault/page-size", {{"procedure", "ListMembers"}, {"size", 1}});
    ASSERT_TRUE(StatusOf(true));  // registers the device
    if (c.kind == "old-anchor") {
      fake_->Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
    }
    fake_->Control("POST", "/orgtrust/bundle", {{"org", kAcme}, {"kind", c.kind}, {"by", kBob}});
    Result<v1::TrustStatusResponse> status = StatusOf();
    ASSERT_TRUE(status) << status.error().Text();
    const v1::OrgTrust& acme = status->orgs(0);
    EXPECT_EQ(acme.has_verified(), c.verified) << c.kind;
    Json stored = Stored()[kAcme];
    if (c.verified) {
      EXPECT_EQ(acme.verified().verifier(), c.verifier) << c.kind;
      EXPECT_TRUE(stored.contains("bundle")) << c.kind;
      EXPECT_TRUE(stored.contains("anchor")) << c.kind;  // pinned on the first bundle
    } else {
      EXPECT_FALSE(stored.contains("bundle")) << c.kind;
      EXPECT_THAT(logs_->str(), HasSubstr("refused this device's verifications")) << c.kind;
      EXPECT_THAT(logs_->str(), HasSubstr(kAcme)) << c.kind;
    }
  }
  // A server without the procedure: every stored bundle goes, no error.
  for (std::string mode : {"connect", "404"}) {
    SetUp();
    ASSERT_TRUE(StatusOf(true));
    fake_->Control("POST", "/orgtrust/bundle", {{"org", kAcme}, {"kind", "org-key"}});
    ASSERT_TRUE(StatusOf());
    ASSERT_TRUE(Stored()[kAcme].contains("bundle"));
    fake_->Control("POST", "/orgtrust/bundles-unimplemented", {{"mode", mode}});
    // A bare 404 reads as unimplemented, as the Connect protocol maps it.
    Result<v1::TrustStatusResponse> status = StatusOf();
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_TRUE(status->orgs(0).error().empty()) << mode << ": " << status->orgs(0).error();
    EXPECT_FALSE(Stored()[kAcme].contains("bundle")) << mode;
  }
}

TEST_F(TrustFakeTest, AChangedAnchorAndItsRepin) {
  Followed followed = Follow([] { fake_->Control("POST", "/orgtrust/answer", {{"seal", "ok"}}); });
  ASSERT_TRUE(followed.result) << followed.result.error().Text();
  Json before = Stored()[kAcme];
  json rotated = fake_->Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});

  Result<v1::TrustStatusResponse> status = StatusOf();
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->orgs(0).unverified().anchor_changed());
  Json after = Stored()[kAcme];
  EXPECT_EQ(after["anchor"], before["anchor"]);
  EXPECT_EQ(after["pinned_at"], before["pinned_at"]);
  EXPECT_EQ(after["anchor_changed"], true);
  EXPECT_FALSE(after.contains("key"));

  v1::TrustRequestRequest req;
  *req.mutable_selector() = Selector("acme1");
  ::qo::Status refused = ops().TrustRequest(Context(), req, [](const auto&) { return ::qo::Status(Ok()); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().RpcMessage(),
            "the anchor of org acme1 changed, so this device is no longer verified there: run "
            "qo trust anchor --repin --org acme1, then qo trust request --org acme1");

  v1::TrustAnchorRequest show;
  *show.mutable_selector() = Selector("acme1");
  Result<v1::TrustAnchorResponse> anchor = ops().TrustAnchor(Context(), show);
  ASSERT_TRUE(anchor) << anchor.error().Text();
  EXPECT_EQ(std::vector<std::string>(anchor->served_words().begin(), anchor->served_words().end()),
            rotated["anchor_words"].get<std::vector<std::string>>());
  EXPECT_EQ(HexEncode(anchor->org_trust_team_id()), rotated["team_id"]);
  EXPECT_FALSE(anchor->repinned());

  v1::TrustAnchorRequest wrong = show;
  wrong.set_repin(true);
  wrong.set_expected_anchor_sum(std::string(65, 'x'));
  Result<v1::TrustAnchorResponse> refused_repin = ops().TrustAnchor(Context(), wrong);
  ASSERT_FALSE(refused_repin);
  EXPECT_EQ(CodeOf(refused_repin.error()), Code::kFailedPrecondition);

  v1::TrustAnchorRequest repin = show;
  repin.set_repin(true);
  repin.set_expected_anchor_sum(anchor->served_anchor_sum());
  Result<v1::TrustAnchorResponse> pinned = ops().TrustAnchor(Context(), repin);
  ASSERT_TRUE(pinned) << pinned.error().Text();
  EXPECT_TRUE(pinned->repinned());
  EXPECT_EQ(std::vector<std::string>(pinned->pinned_words().begin(), pinned->pinned_words().end()),
            rotated["anchor_words"].get<std::vector<std::string>>());
  std::vector<std::string> members;
  Json pinned_entry = Stored()[kAcme];
  for (const auto& [k, v] : pinned_entry.items()) members.push_back(k);
  EXPECT_THAT(members, ElementsAre("anchor", "pinned_at"));
}

TEST_F(TrustFakeTest, ARepinThatLosesToAnotherFlowIsAborted) {
  Result<Scope> scope = ops().state().Open(rec_);
  ASSERT_TRUE(scope);
  Result<Scope> other = ops().state().Open(rec_);
  ASSERT_TRUE(other);
  other->EntryOf(kAcme).verifier = "someone";
  ASSERT_TRUE(ops().state().Save(*other));
  Ops o = ops();
  auto served = o.ServedAnchor(Context(), *scope, kAcme);
  ASSERT_TRUE(served && *served);
  Result<v1::TrustAnchorResponse> shown = [&] {
    v1::TrustAnchorRequest show;
    *show.mutable_selector() = Selector("acme1");
    return o.TrustAnchor(Context(), show);
  }();
  ASSERT_TRUE(shown);
  ::qo::Status repinned = o.Repin(*scope, kAcme, *served, shown->served_anchor_sum(),
                                  shown->served_anchor_sum());
  ASSERT_FALSE(repinned);
  EXPECT_EQ(CodeOf(repinned.error()), Code::kAborted);
  EXPECT_EQ(Stored()[kAcme]["verifier"], "someone");
}

TEST_F(TrustFakeTest, ARequestInOneOrgKeepsTheBundleOfAnother) {
  fake_->Control("POST", "/orgtrust/org",
                 {{"id", kBeta},
                  {"name", "Beta"},
                  {"members", json::array({{{"user_id", kAlice}, {"email", "alice@example.com"}}})}});
  ASSERT_TRUE(StatusOf(true));
  json beta_device = fake_->Control("GET", "/orgtrust/state")["devices"];
  std::string sum;
  for (const json& d : beta_device) {
    if (d["org"] == kBeta) sum = d["sum"];
  }
  fake_->Control("POST", "/orgtrust/bundle", {{"org", kBeta}, {"device", sum}, {"kind", "org-key"}});
  ASSERT_TRUE(StatusOf());
  Json beta = Stored()[kBeta];
  ASSERT_TRUE(beta.contains("bundle"));
  // Polls read the pending request, which echoes its key set, until it is
  // closed.
  std::thread closer;
  Followed followed = Follow([&] {
    closer = std::thread([] {
      for (int seen = 0; seen < 3;) {
        seen = 0;
        const json calls = fake_->Control("GET", "/orgtrust/state")["calls"];
        for (const json& call : calls) {
          if (call["procedure"] == "GetVerificationRequest") ++seen;
        }
      }
      fake_->Control("POST", "/orgtrust/request-state", {{"org", kAcme}, {"state", "closed"}});
    });
  });
  closer.join();
  ASSERT_TRUE(followed.result) << followed.result.error().Text();
  EXPECT_EQ(Stored()[kBeta].dump(), beta.dump());
}

}  // namespace
}  // namespace qo::engine::trust
