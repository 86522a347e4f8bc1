// Verifying other devices, engine side, against the local fake of the
// service: each device is an engine of its own (own store, own sign-in, own
// device identity) on one injected clock, and the procedures are called
// through the daemon API of the in-process road. The fake's checks of the
// answers are its own JavaScript.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/hex.h"
#include "base/io.h"
#include "engine/support/fixture.h"
#include "engine/trust/trust.h"
#include "fakeservice/support/shared_fake.h"
#include "frame/logging.h"

namespace qo::engine::trust {
namespace {

using ::testing::StartsWith;
using json = nlohmann::json;

const std::string kAcme = "qor:test:org:acme1";
const std::string kBeta = "qor:test:org:beta2";

struct Person {
  std::string sub, email, user_qor;
};
const Person kAlice{"usr_alice", "alice@example.com", "qor:test:user:alice"};
const Person kBob{"usr_bob", "bob@example.com", "qor:test:user:bob"};
const Person kCarol{"usr_carol", "carol@example.com", "qor:test:user:carol"};

json Member(const Person& p) { return {{"user_id", p.user_qor}, {"email", p.email}}; }

// One device: an engine with its own store, signed in as one person.
struct Device {
  std::unique_ptr<qo::testing::EngineFixture> fx;
  account::Record rec;

  template <typename Resp, typename Req>
  Result<Resp> Call(std::string_view procedure, const Req& req) {
    return fx->road->client.API().Call<Resp>(Context::Background(), procedure, req);
  }
  std::string Sum() const {
    crypto::Bytes sum = fx->engine->DeviceOf(rec.id)->identity->Sum();
    return std::string(sum.begin(), sum.end());
  }
  Json Stored() const {
    Result<Json> got = fx->store->Get(StateName(rec.id));
    return got ? *got : Json();
  }
};

v1::TrustOrgSelector Selector(std::string org = "acme1") {
  v1::TrustOrgSelector s;
  s.set_env("local");
  s.set_org(std::move(org));
  return s;
}

class TrustVerifyTest : public qo::testing::SharedFakeTest {
 protected:
  void SetUp() override {
    ResetFake(/*check_bearer=*/true);
    fake_->Control("POST", "/auth/device", {{"approve", true}, {"interval", 1}});
    fake_->Control(
        "POST", "/orgtrust/orgs",
        {{"orgs", json::array({{{"id", kAcme},
                                {"name", "Acme"},
                                {"members", json::array({Member(kAlice), Member(kBob),
                                                         Member(kCarol)})}},
                               {{"id", kBeta},
                                {"name", "Beta"},
                                {"members", json::array({Member(kAlice)})}}})}});
  }

  Device SignIn(const Person& p) {
    fake_->Control("POST", "/auth/user",
                   {{"sub", p.sub}, {"email", p.email}, {"user_qor", p.user_qor}});
    Options o;
    o.now = [this] {
      std::lock_guard lock(clock_mu_);
      return clock_;
    };
    // Polls of a request stream follow each other quickly.
    o.sleep = [](const Context& ctx, Duration) -> Status {
      if (ctx.WaitFor(std::chrono::milliseconds(20))) return Fail(*ctx.Err());
      return Ok();
    };
    o.log = logging::NewCLI(std::make_shared<StringWriter>(), logging::Level::kDebug);
    Device d;
    d.fx = std::make_unique<qo::testing::EngineFixture>(std::move(o));
    d.fx->resolver->Add(
        {"local", fake_->url(), fake_->url(), fake_->url(), fake_->ca_file(), std::nullopt});
    v1::SignInRequest request;
    request.set_env("local");
    request.set_device_code(true);
    Result<v1::Account> account = d.fx->engine->SignIn(Context::Background(), request,
                                                       [](const v1::SignInResponse&) {});
    EXPECT_TRUE(account) << account.error().Text();
    Result<account::Record> rec = d.fx->engine->book().Get(account::ID(fake_->url(), p.sub));
    EXPECT_TRUE(rec) << rec.error().Text();
    if (rec) d.rec = *rec;
    return d;
  }

  void Advance(Duration d) {
    std::lock_guard lock(clock_mu_);
    clock_ += d;
  }

  // Opens the device's request in Acme and leaves it open; its first event.
  v1::TrustRequestCreated OpenRequest(Device& d) {
    v1::TrustRequestRequest req;
    *req.mutable_selector() = Selector();
    v1::TrustRequestCreated created;
    Status ended = d.fx->engine->TrustRequest(
        Context::Background(), req, [&](const v1::TrustRequestResponse& ev) -> Status {
          if (ev.has_created()) created = ev.created();
          if (ev.has_waiting()) return Fail(Error::New("left open"));
          return Ok();
        });
    EXPECT_FALSE(ended);
    EXPECT_FALSE(created.request().id().empty());
    return created;
  }

  // The device holds the org trust key of Acme: its request answered by the
  // fake with the sealed key. KeyHolder: Alice's device, holding it.
  void HoldKey(Device& d) {
    v1::TrustRequestRequest req;
    *req.mutable_selector() = Selector();
    std::string id;
    bool verified = false;
    Status ended = d.fx->engine->TrustRequest(
        Context::Background(), req, [&](const v1::TrustRequestResponse& ev) -> Status {
          if (ev.has_created()) id = ev.created().request().id();
          if (ev.has_waiting()) {
            fake_->Control("POST", "/orgtrust/answer", {{"request", id}, {"seal", "ok"}});
          }
          if (ev.has_verified()) verified = ev.verified().holds_org_trust_key();
          return Ok();
        });
    ASSERT_TRUE(ended) << ended.error().Text();
    ASSERT_TRUE(verified);
  }

  Device KeyHolder() {
    Device alice = SignIn(kAlice);
    HoldKey(alice);
    return alice;
  }

  // The device is registered in the org and verified there by a bundle of
  // the fake's `kind`.
  void Bundle(Device& d, const std::string& org, const std::string& kind) {
    v1::TrustStatusRequest status;
    *status.mutable_selector() = Selector("");
    status.set_register_(true);
    ASSERT_TRUE(d.Call<v1::TrustStatusResponse>("TrustStatus", status));
    fake_->Control("POST", "/orgtrust/bundle",
                   {{"org", org}, {"device", HexEncode(d.Sum())}, {"kind", kind}});
    status.set_register_(false);
    auto standing = d.Call<v1::TrustStatusResponse>("TrustStatus", status);
    ASSERT_TRUE(standing) << standing.error().Text();
    for (const v1::OrgTrust& o : standing->orgs()) {
      if (o.org_qor() == org) {
        ASSERT_TRUE(o.has_verified()) << kind << ": " << o.DebugString();
      }
    }
  }

  // A request of the device in Acme that offers no reception key set.
  std::string OpenBareRequest(Device& d) {
    v1::TrustStatusRequest status;
    *status.mutable_selector() = Selector("");
    status.set_register_(true);
    EXPECT_TRUE(d.Call<v1::TrustStatusResponse>("TrustStatus", status));
    return fake_->Control("POST", "/orgtrust/open-request",
                          {{"org", kAcme}, {"device", HexEncode(d.Sum())}})["id"];
  }
  // A request in Acme of a device the fake makes in JavaScript.
  static json JsRequest(json body) {
    body["org"] = kAcme;
    return fake_->Control("POST", "/orgtrust/js-request", body);
  }

  Result<v1::PrepareVerificationResponse> Prepare(Device& d, const std::string& request_id) {
    v1::PrepareVerificationRequest req;
    *req.mutable_selector() = Selector();
    req.set_request_id(request_id);
    return d.Call<v1::PrepareVerificationResponse>("PrepareVerification", req);
  }
  Result<v1::SubmitVerificationResponse> Submit(Device& d, const std::string& handle,
                                                bool match) {
    v1::SubmitVerificationRequest req;
    req.set_handle(handle);
    req.set_match(match);
    return d.Call<v1::SubmitVerificationResponse>("SubmitVerification", req);
  }

  static std::vector<json> CallsOf(const std::string& procedure) {
    std::vector<json> out;
    const json state = fake_->Control("GET", "/orgtrust/state");
    for (const json& call : state["calls"]) {
      if (call["procedure"] == procedure) out.push_back(call);
    }
    return out;
  }
  static json RequestState(const std::string& id) {
    const json state = fake_->Control("GET", "/orgtrust/state");
    for (const json& r : state["requests"]) {
      if (r["id"] == id) return r;
    }
    return json();
  }

  std::mutex clock_mu_;
  Time clock_ = Clock::Real().Now();
};

v1::TrustStatusRequest StatusRequest() {
  v1::TrustStatusRequest req;
  *req.mutable_selector() = Selector("");
  return req;
}

std::vector<std::string> Words(const google::protobuf::RepeatedPtrField<std::string>& words) {
  return {words.begin(), words.end()};
}

TEST_F(TrustVerifyTest, AMatchCountsOnlyAfterTwoSecondsAndOnce) {
  Device alice = KeyHolder();
  Device bob = SignIn(kBob);
  v1::TrustRequestCreated asked = OpenRequest(bob);

  auto prepared = Prepare(alice, asked.request().id());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->handle().size(), 32u);
  EXPECT_EQ(prepared->handle().find_first_not_of("0123456789abcdef"), std::string::npos)
      << prepared->handle();
  EXPECT_EQ(Words(prepared->words()), Words(asked.words()));
  const v1::TrustRequestInfo& info = prepared->request();
  EXPECT_EQ(info.id(), asked.request().id());
  EXPECT_EQ(info.person(), "bob@example.com");
  EXPECT_FALSE(info.no_person());
  EXPECT_EQ(info.device_kind(), "Quellora CLI");
  EXPECT_EQ(info.state(), "pending");
  EXPECT_EQ(info.org_qor(), kAcme);
  EXPECT_EQ(info.org_name(), "Acme");

  Advance(std::chrono::milliseconds(1999));
  auto early = Submit(alice, prepared->handle(), true);
  ASSERT_FALSE(early);
  EXPECT_EQ(CodeOf(early.error()), Code::kFailedPrecondition);
  EXPECT_EQ(FindRpc(early.error())->RpcMessage(),
            "a match counts only once the words have shown for 2 seconds");
  EXPECT_TRUE(CallsOf("SubmitVerification").empty());

  Advance(std::chrono::milliseconds(1));
  auto sent = Submit(alice, prepared->handle(), true);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->request().state(), "verified");
  EXPECT_EQ(sent->request().person(), "bob@example.com");
  std::vector<json> calls = CallsOf("SubmitVerification");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["checks"]["verification"], "ok");
  EXPECT_EQ(calls[0]["checks"]["sealed_key"], "ok");
  EXPECT_EQ(RequestState(asked.request().id())["answer"], "sealed");

  auto again = Submit(alice, prepared->handle(), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), Code::kNotFound);
  EXPECT_EQ(FindRpc(again.error())->RpcMessage(),
            "no such prepared verification: run qo trust verify again");

  // Bob's device opens the key sealed to its request and holds it.
  auto status = bob.Call<v1::TrustStatusResponse>("TrustStatus", StatusRequest());
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(status->orgs(0).has_verified()) << status->orgs(0).DebugString();
  EXPECT_TRUE(status->orgs(0).verified().holds_org_trust_key());
}

TEST_F(TrustVerifyTest, AMismatchGoesAtOnceAndAnOldHandleIsGone) {
  Device alice = KeyHolder();
  Device bob = SignIn(kBob);
  v1::TrustRequestCreated asked = OpenRequest(bob);

  auto old = Prepare(alice, asked.request().id());
  ASSERT_TRUE(old) << old.error().Text();
  Advance(std::chrono::seconds(601));
  for (bool match : {false, true}) {
    auto gone = Submit(alice, old->handle(), match);
    ASSERT_FALSE(gone);
    EXPECT_EQ(CodeOf(gone.error()), Code::kNotFound);
    EXPECT_EQ(FindRpc(gone.error())->RpcMessage(),
              "no such prepared verification: run qo trust verify again");
  }

  auto prepared = Prepare(alice, asked.request().id());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_NE(prepared->handle(), old->handle());
  auto sent = Submit(alice, prepared->handle(), false);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->request().state(), "mismatch");
  std::vector<json> calls = CallsOf("SubmitVerification");
  ASSERT_EQ(calls.size(), 1u);
  const std::string id = asked.request().id();
  EXPECT_EQ(calls[0]["body_hex"], "0a12" + HexEncode(kAcme) + "12" +
                                      HexEncode(std::string(1, static_cast<char>(id.size()))) +
                                      HexEncode(id) + "2a00");
  EXPECT_EQ(RequestState(id)["state"], "rejected");
}

TEST_F(TrustVerifyTest, PreparingKeepsThisDevicesBundlesInOtherOrgs) {
  Device alice = KeyHolder();
  Bundle(alice, kBeta, "org-key");
  const Json beta = alice.Stored()[kBeta];
  ASSERT_TRUE(beta.contains("bundle"));
  Device bob = SignIn(kBob);
  v1::TrustRequestCreated asked = OpenRequest(bob);
  ASSERT_TRUE(RequestState(asked.request().id())["key_set_offered"]);

  auto prepared = Prepare(alice, asked.request().id());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(alice.Stored()[kBeta].dump(), beta.dump());
}

TEST_F(TrustVerifyTest, RequestsThisDeviceDoesNotAnswer) {
  // The answering device and the request, by id or by its link's token.
  struct Asked {
    Device device;
    std::string id;
    std::string token;
  };
  struct Case {
    std::string name;
    std::function<Asked()> setup;
    std::string error;  // the whole message, or its start when it ends in ": "
  };
  auto with_state = [this](std::string state) {
    return [this, state]() -> Asked {
      Device alice = KeyHolder();
      Device bob = SignIn(kBob);
      std::string id = OpenRequest(bob).request().id();
      if (state == "verified") {
        fake_->Control("POST", "/orgtrust/answer", {{"request", id}, {"seal", "ok"}});
      } else {
        fake_->Control("POST", "/orgtrust/request-state", {{"request", id}, {"state", state}});
      }
      return {std::move(alice), id, ""};
    };
  };
  const std::vector<Case> cases = {
      {"a key set asked of a device verified by a bundle",
       [this]() -> Asked {
         Device alice = SignIn(kAlice);
         Bundle(alice, kAcme, "org-key");
         Device bob = SignIn(kBob);
         return {std::move(alice), OpenRequest(bob).request().id(), ""};
       },
       "this request asks for the org trust key, which this device does not hold, so it can't "
       "verify: run qo trust request first"},
      {"an unverified device",
       [this]() -> Asked {
         Device carol = SignIn(kCarol);
         v1::TrustStatusRequest status;
         *status.mutable_selector() = Selector("");
         status.set_register_(true);
         EXPECT_TRUE(carol.Call<v1::TrustStatusResponse>("TrustStatus", status));
         Device bob = SignIn(kBob);
         return {std::move(carol), OpenBareRequest(bob), ""};
       },
       "only a verified device can answer requests: run qo trust request first"},
      {"its own request",
       [this]() -> Asked {
         Device alice = SignIn(kAlice);
         Bundle(alice, kAcme, "org-key");
         std::string id = OpenBareRequest(alice);
         return {std::move(alice), id, ""};
       },
       "a device can't verify itself"},
      {"a chain of 16 steps",
       [this]() -> Asked {
         Device alice = SignIn(kAlice);
         Bundle(alice, kAcme, "steps:16");
         Device bob = SignIn(kBob);
         return {std::move(alice), OpenBareRequest(bob), ""};
       },
       "this device's chain of verifications is full, so it can't verify another device"},
      {"a self-delegation that does not check",
       [this]() -> Asked {
         Device alice = KeyHolder();
         return {std::move(alice),
                 JsRequest({{"user", kBob.email}, {"self_delegation", "bad"}})["id"], ""};
       },
       "the requesting device's identity does not check: "},
      {"a key set signed for another org",
       [this]() -> Asked {
         Device alice = KeyHolder();
         return {std::move(alice), JsRequest({{"user", kBob.email}, {"key_set", "other-org"}})["id"],
                 ""};
       },
       "the requesting device signed no ephemeral reception keyset for this org, so qo can't "
       "send it the org trust key: "},
      {"a link answered with a request of another org",
       [this]() -> Asked {
         Device alice = KeyHolder();
         json asked = JsRequest({{"user", kBob.email}});
         fake_->Control("POST", "/orgtrust/link-org", {{"org", kBeta}});
         return {std::move(alice), "", asked["token"]};
       },
       "the server answered with a request of another org than Acme, so qo refuses it"},
      {"closed", with_state("closed"), "the request is closed, so it needs no answer"},
      {"rejected", with_state("rejected"), "the request is mismatch, so it needs no answer"},
      {"verified", with_state("verified"), "the request is verified, so it needs no answer"},
  };
  for (const Case& c : cases) {
    SetUp();
    Asked asked = c.setup();
    ASSERT_FALSE(asked.id.empty() && asked.token.empty()) << c.name;
    v1::PrepareVerificationRequest req;
    *req.mutable_selector() = Selector();
    if (asked.token.empty()) {
      req.set_request_id(asked.id);
    } else {
      req.set_link_token(asked.token);
    }
    auto prepared = asked.device.Call<v1::PrepareVerificationResponse>("PrepareVerification", req);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(CodeOf(prepared.error()), Code::kFailedPrecondition) << c.name;
    const std::string& message = FindRpc(prepared.error())->RpcMessage();
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(message, StartsWith(c.error)) << c.name;
      EXPECT_GT(message.size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(message, c.error) << c.name;
    }
    EXPECT_TRUE(CallsOf("SubmitVerification").empty()) << c.name;
  }
}

TEST_F(TrustVerifyTest, ARequestOfNoPersonIsAnsweredWithoutAUser) {
  Device alice = KeyHolder();
  json asked = JsRequest({{"kind", 1}, {"age_s", 3 * 3600}});
  v1::GetTrustRequestRequest get;
  *get.mutable_selector() = Selector();
  get.set_id(asked["id"]);
  auto read = alice.Call<v1::GetTrustRequestResponse>("GetTrustRequest", get);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_TRUE(read->request().no_person());
  EXPECT_EQ(read->request().person(), "");
  EXPECT_EQ(read->request().device_kind(), "Mobile app");
  const int64_t opened = read->request().created_at().seconds();
  const int64_t three_hours_ago =
      std::chrono::duration_cast<std::chrono::seconds>(
          Clock::Real().Now().time_since_epoch()).count() - 3 * 3600;
  EXPECT_NEAR(opened, three_hours_ago, 120);

  auto prepared = Prepare(alice, asked["id"]);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(Words(prepared->words()), asked["words"].get<std::vector<std::string>>());
  Advance(std::chrono::seconds(2));
  auto sent = Submit(alice, prepared->handle(), true);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(CallsOf("SubmitVerification").at(0)["checks"]["verification"], "ok");
}

TEST_F(TrustVerifyTest, ADeviceSignedAnswerGrowsTheChainByOneStep) {
  Device alice = SignIn(kAlice);
  Bundle(alice, kAcme, "steps:15");
  Device bob = SignIn(kBob);
  std::string id = OpenBareRequest(bob);
  auto prepared = Prepare(alice, id);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  Advance(std::chrono::seconds(2));
  auto sent = Submit(alice, prepared->handle(), true);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(CallsOf("SubmitVerification").at(0)["checks"]["verification"], "ok");
  EXPECT_EQ(RequestState(id)["answer"], "device");
  const json state = fake_->Control("GET", "/orgtrust/state");
  for (const json& d : state["devices"]) {
    if (d["sum"] == HexEncode(bob.Sum())) {
      EXPECT_EQ(d["bundle_steps"], 16);
    }
  }
  // Bob's device takes the 16-step bundle as its verification.
  auto status = bob.Call<v1::TrustStatusResponse>("TrustStatus", StatusRequest());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->orgs(0).has_verified()) << status->orgs(0).DebugString();
}

TEST_F(TrustVerifyTest, AMatchIsCheckedAgainstTheStandingAtSubmit) {
  Device alice = KeyHolder();
  Device bob = SignIn(kBob);
  v1::TrustRequestCreated asked = OpenRequest(bob);
  auto prepared = Prepare(alice, asked.request().id());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  fake_->Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
  Advance(std::chrono::seconds(2));
  auto refused = Submit(alice, prepared->handle(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), Code::kFailedPrecondition);
  EXPECT_EQ(FindRpc(refused.error())->RpcMessage(), AnchorChanged(kAcme).RpcMessage());
  EXPECT_TRUE(CallsOf("SubmitVerification").empty());
  EXPECT_EQ(alice.Stored()[kAcme]["anchor_changed"], true);
  auto again = Submit(alice, prepared->handle(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), Code::kNotFound);
}

TEST_F(TrustVerifyTest, ListingAndReadingRequests) {
  Device alice = KeyHolder();
  v1::ListTrustRequestsRequest list;
  *list.mutable_selector() = Selector();
  auto none = alice.Call<v1::ListTrustRequestsResponse>("ListTrustRequests", list);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->org_name(), "Acme");
  EXPECT_EQ(none->requests_size(), 0);

  Device bob = SignIn(kBob);
  v1::TrustRequestCreated asked = OpenRequest(bob);
  auto listed = alice.Call<v1::ListTrustRequestsResponse>("ListTrustRequests", list);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->requests_size(), 1);
  const v1::TrustRequestInfo& row = listed->requests(0);
  EXPECT_EQ(row.id(), asked.request().id());
  EXPECT_EQ(row.person(), "bob@example.com");
  EXPECT_EQ(row.device_kind(), "Quellora CLI");
  EXPECT_EQ(row.state(), "pending");
  EXPECT_GT(row.created_at().seconds(), 0);

  // Bob's device is not verified: it lists nothing.
  auto refused = bob.Call<v1::ListTrustRequestsResponse>("ListTrustRequests", list);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindRpc(refused.error())->RpcMessage(),
            "only a verified device can answer requests: run qo trust request first");

  // Reading one names its state; the link's token finds it too.
  fake_->Control("POST", "/orgtrust/request-state", {{"request", asked.request().id()},
                                                     {"state", "closed"}});
  v1::GetTrustRequestRequest get;
  *get.mutable_selector() = Selector("");
  get.set_id(asked.request().id());
  auto read = alice.Call<v1::GetTrustRequestResponse>("GetTrustRequest", get);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->request().state(), "closed");
  EXPECT_EQ(read->request().person(), "bob@example.com");
  EXPECT_EQ(read->request().org_name(), "Acme");

  v1::TrustRequestCreated again = OpenRequest(bob);
  const std::string link = again.request().link();
  v1::PrepareVerificationRequest by_link;
  *by_link.mutable_selector() = Selector();
  by_link.set_link_token(link.substr(link.rfind('/') + 1));
  auto prepared = alice.Call<v1::PrepareVerificationResponse>("PrepareVerification", by_link);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->request().id(), again.request().id());
}

TEST_F(TrustVerifyTest, APersonsDevicesAndTheirStanding) {
  Device alice = KeyHolder();
  Device bob = SignIn(kBob);
  Bundle(bob, kAcme, "org-key");
  auto devices = [&](Device& d, std::string user) {
    v1::ListTrustDevicesRequest req;
    *req.mutable_selector() = Selector();
    req.set_user(std::move(user));
    return d.Call<v1::ListTrustDevicesResponse>("ListTrustDevices", req);
  };

  auto own = devices(alice, "");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->person(), "alice@example.com");
  ASSERT_EQ(own->devices_size(), 1);
  EXPECT_TRUE(own->devices(0).this_device());
  EXPECT_TRUE(own->devices(0).checked());
  EXPECT_TRUE(own->devices(0).verified());

  auto bobs = devices(alice, "BOB@Example.com");
  ASSERT_TRUE(bobs) << bobs.error().Text();
  EXPECT_EQ(bobs->person(), "bob@example.com");
  EXPECT_EQ(bobs->org_name(), "Acme");
  EXPECT_FALSE(bobs->no_pin());
  ASSERT_EQ(bobs->devices_size(), 1);
  const v1::TrustDevice& bobs_device = bobs->devices(0);
  EXPECT_EQ(Words(bobs_device.words()), WordsOf(bob.Sum()));
  EXPECT_FALSE(bobs_device.this_device());
  EXPECT_TRUE(bobs_device.checked());
  EXPECT_TRUE(bobs_device.verified());
  EXPECT_GT(bobs_device.registered_at().seconds(), 0);

  fake_->Control("POST", "/orgtrust/revoke", {{"org", kAcme}, {"device", HexEncode(bob.Sum())}});
  auto revoked = devices(alice, "bob@example.com");
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_TRUE(revoked->devices(0).checked());
  EXPECT_FALSE(revoked->devices(0).verified());

  // A server without bundles: this device still stands by the key it
  // holds, and the first bundle that cannot be read ends the checks.
  fake_->Control("POST", "/orgtrust/bundles-unimplemented", {{"mode", "connect"}});
  for (std::string user : {"", "bob@example.com"}) {
    auto got = devices(alice, user);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->own_device_only(), !user.empty()) << user;
    EXPECT_EQ(got->devices(0).checked(), user.empty()) << user;
    EXPECT_EQ(got->devices(0).verified(), user.empty()) << user;
  }
  fake_->Control("POST", "/orgtrust/bundles-unimplemented", {{"mode", "off"}});

  auto carols = devices(alice, "carol@example.com");
  ASSERT_TRUE(carols) << carols.error().Text();
  EXPECT_EQ(carols->person(), "carol@example.com");
  EXPECT_EQ(carols->devices_size(), 0);

  // Carol's device pinned no anchor: it checks nothing.
  Device carol = SignIn(kCarol);
  auto unpinned = devices(carol, "alice@example.com");
  ASSERT_TRUE(unpinned) << unpinned.error().Text();
  EXPECT_TRUE(unpinned->no_pin());
  EXPECT_FALSE(unpinned->devices(0).checked());

  fake_->Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
  ASSERT_TRUE(alice.Call<v1::TrustStatusResponse>("TrustStatus", StatusRequest()));
  auto changed = devices(alice, "bob@example.com");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(changed->anchor_changed());
  EXPECT_FALSE(changed->devices(0).checked());
}

TEST_F(TrustVerifyTest, AUserIsAMemberNamedByOneEmail) {
  fake_->Control(
      "POST", "/orgtrust/org",
      {{"id", kAcme},
       {"name", "Acme"},
       {"members", json::array({Member(kAlice),
                                {{"user_id", "qor:test:user:dan1"}, {"email", "dan@example.com"}},
                                {{"user_id", "qor:test:user:dan2"}, {"email", "Dan@example.com"}}})},
       {"groups", json::array({{{"group_qor", "qor:test:group:g1"},
                                {"name", "erin@example.com"}}})}});
  Device alice = KeyHolder();
  struct Case {
    std::string user;
    Code code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dan@example.com", Code::kFailedPrecondition,
       "2 members of Acme have the email dan@example.com"},
      {"erin@example.com", Code::kNotFound, "no member of Acme has the email erin@example.com"},
      {"nobody@example.com", Code::kNotFound,
       "no member of Acme has the email nobody@example.com"},
  };
  for (const Case& c : cases) {
    v1::ListTrustDevicesRequest req;
    *req.mutable_selector() = Selector();
    req.set_user(c.user);
    auto got = alice.Call<v1::ListTrustDevicesResponse>("ListTrustDevices", req);
    ASSERT_FALSE(got) << c.user;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.user;
    EXPECT_EQ(FindRpc(got.error())->RpcMessage(), c.error) << c.user;
  }
  EXPECT_TRUE(CallsOf("ListDevices").empty());
}

TEST(PreparedSetTest, EntriesOverTheirLifeGoAtTheNextTake) {
  const Time t0 = Clock::Real().Now();
  struct Case {
    Duration age;
    bool found;
  };
  for (const Case& c : {Case{kPreparedLife, true},
                        Case{kPreparedLife + std::chrono::milliseconds(1), false}}) {
    PreparedSet set;
    Prepared p;
    p.at = t0;
    set.Put("a", p);
    set.Put("b", p);
    // A take of another handle drops the old entry too.
    (void)set.Take("none", t0 + c.age);
    EXPECT_EQ(set.Take("a", t0).has_value(), c.found) << c.age.count();
  }
}

}  // namespace
}  // namespace qo::engine::trust
