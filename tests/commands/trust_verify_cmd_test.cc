// qo trust requests, verify and devices over the in-process road to a
// stand-in engine: the words of ages, links and kinds, the lists, the
// footnote of the devices, and the compare with its two-second rule on a
// clock the test moves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "commands/support/engine_road.h"
#include "commands/runs.h"
#include "commands/trust.h"
#include "daemon/inprocess.h"
#include "frame/env.h"
#include "frame/invocation.h"
#include "frame/root.h"

namespace qo::commands {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const Time kNow = Time(std::chrono::seconds(1767225600));  // Jan 1, 2026 UTC

google::protobuf::Timestamp At(Time t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return ts;
}

TEST(AgeWordsTest, WholeUnitsAgo) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0s, "just now"},
      {59s, "just now"},
      {-3600s, "just now"},
      {60s, "1 minute ago"},
      {119s, "1 minute ago"},
      {59min + 59s, "59 minutes ago"},
      {60min, "1 hour ago"},
      {23h + 59min, "23 hours ago"},
      {24h, "1 day ago"},
      {48h, "2 days ago"},
      {24h * 400, "400 days ago"},
  };
  for (const auto& [age, words] : cases) {
    EXPECT_EQ(AgeWords(kNow, kNow - age), words) << age.count();
  }
}

TEST(VerifyLinkTest, OnlyAURLOfOrgsOrgVerifyToken) {
  struct Case {
    std::string arg;
    std::optional<std::pair<std::string, std::string>> link;
  };
  const std::vector<Case> cases = {
      {"https://x/orgs/acme1/verify/tok", std::pair("acme1", "tok")},
      {"https://app.example.com:8443/orgs/qor:test:org:acme1/verify/a-b_C/", std::pair("qor:test:org:acme1", "a-b_C")},
      {"https://x//orgs/acme1/verify/tok?from=mail#top", std::pair("acme1", "tok")},
      {"https://x/orgs/ac%6De1/verify/tok", std::pair("acme1", "tok")},
      {"https://x/orgs/acme1/verify/", std::nullopt},
      {"https://x/orgs//verify/tok", std::nullopt},
      {"https://x/orgs/acme1/verify/tok/more", std::nullopt},
      {"https://x/org/acme1/verify/tok", std::nullopt},
      {"https://x/orgs/acme1/check/tok", std::nullopt},
      {"https://x/orgs/acme1/verify/t%zz", std::nullopt},
      {"x/orgs/acme1/verify/tok", std::nullopt},
      {"/orgs/acme1/verify/tok", std::nullopt},
      {"vr-0123abcd", std::nullopt},
      {"-vr", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<VerifyLinkParts> got = VerifyLink(c.arg);
    ASSERT_EQ(got.has_value(), c.link.has_value()) << c.arg;
    if (got) {
      EXPECT_EQ(got->org, c.link->first) << c.arg;
      EXPECT_EQ(got->token, c.link->second) << c.arg;
    }
  }
}

TEST(KindWordsTest, NounAndPhrase) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Mobile app", "mobile app", "a mobile app"},
      {"Browser extension", "browser extension", "a browser extension"},
      {"Web browser", "web browser", "a web browser"},
      {"Quellora CLI", "Quellora CLI", "a Quellora CLI"},
      {"Unknown device", "unknown device", "an unknown device"},
  };
  for (const auto& [kind, noun, phrase] : cases) {
    EXPECT_EQ(KindNoun(kind), noun);
    EXPECT_EQ(KindPhrase(kind), phrase);
  }
}

class StubEngine : public daemon::UnimplementedEngine {
 public:
  v1::ListTrustRequestsResponse list;
  v1::GetTrustRequestResponse one;
  v1::PrepareVerificationResponse prepared;
  v1::ListTrustDevicesResponse devices;
  std::vector<std::string> calls;
  v1::PrepareVerificationRequest prepare;
  v1::SubmitVerificationRequest submit;
  v1::ListTrustDevicesRequest devices_asked;

  Result<v1::ListTrustRequestsResponse> ListTrustRequests(
      const Context&, const v1::ListTrustRequestsRequest&) override {
    calls.push_back("ListTrustRequests");
    return list;
  }
  Result<v1::GetTrustRequestResponse> GetTrustRequest(
      const Context&, const v1::GetTrustRequestRequest& req) override {
    calls.push_back("GetTrustRequest " + req.id());
    return one;
  }
  Result<v1::PrepareVerificationResponse> PrepareVerification(
      const Context&, const v1::PrepareVerificationRequest& req) override {
    calls.push_back("PrepareVerification");
    prepare = req;
    return prepared;
  }
  Result<v1::SubmitVerificationResponse> SubmitVerification(
      const Context&, const v1::SubmitVerificationRequest& req) override {
    calls.push_back("SubmitVerification");
    submit = req;
    v1::SubmitVerificationResponse out;
    *out.mutable_request() = prepared.request();
    out.mutable_request()->set_state(req.match() ? "verified" : "mismatch");
    return out;
  }
  Result<v1::ListTrustDevicesResponse> ListTrustDevices(
      const Context&, const v1::ListTrustDevicesRequest& req) override {
    calls.push_back("ListTrustDevices");
    devices_asked = req;
    return devices;
  }
};

v1::TrustRequestInfo Info(std::string id, std::string person, std::string kind, Duration age) {
  v1::TrustRequestInfo r;
  r.set_id(std::move(id));
  r.set_no_person(person.empty());
  r.set_person(person.empty() ? "" : std::move(person));
  r.set_device_kind(std::move(kind));
  *r.mutable_created_at() = At(kNow - age);
  r.set_state("pending");
  r.set_org_qor("qor:test:org:acme1");
  r.set_org_name("Acme");
  return r;
}

class TrustVerifyCmdTest : public qo::testing::EngineRoadTest<StubEngine> {
 protected:
  void SetUp() override {
    EngineRoadTest::SetUp();
    now_ = kNow;
    sys_.terminal = [] { return true; };
    sys_.stdout_terminal = [] { return true; };
  }
};

TEST_F(TrustVerifyCmdTest, RequestsTableDetailAndJSON) {
  engine_.list.set_org_qor("qor:test:org:acme1");
  engine_.list.set_org_name("Acme");
  *engine_.list.add_requests() = Info("vr-0123456789abcdef", "bob@example.com", "Quellora CLI", 10s);
  *engine_.list.add_requests() = Info("vr-2", "", "Mobile app", 3h);
  ASSERT_TRUE(RunTrustRequests(inv_, {}));
  EXPECT_EQ(out_->str(),
            "ID                   PERSON           DEVICE        OPENED\n"
            "vr-0123456789abcdef  bob@example.com  Quellora CLI  just now\n"
            "vr-2                 no person        Mobile app    3 hours ago\n");

  out_->clear();
  const std::vector<std::string> id = {"vr-2"};
  engine_.one.mutable_request()->CopyFrom(engine_.list.requests(1));
  ASSERT_TRUE(RunTrustRequests(inv_, id));
  EXPECT_EQ(out_->str(),
            "Request vr-2 in Acme\n  Person   no person\n  Device   Mobile app\n"
            "  Opened   3 hours ago\n  State    pending\n");
  EXPECT_EQ(engine_.calls.back(), "GetTrustRequest vr-2");

  out_->clear();
  inv_.json = true;
  ASSERT_TRUE(RunTrustRequests(inv_, id));
  Json doc = Json::parse(out_->str());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "person", "device_kind", "created_at", "state", "org",
                                "org_name", "no_person"));
  EXPECT_EQ(doc["created_at"], "2025-12-31T21:00:00Z");
  EXPECT_EQ(doc["no_person"], true);

  // No requests: the sentence, and an empty array.
  engine_.list.clear_requests();
  out_->clear();
  ASSERT_TRUE(RunTrustRequests(inv_, {}));
  EXPECT_EQ(out_->str(),
            "{\n  \"org\": \"qor:test:org:acme1\",\n  \"org_name\": \"Acme\",\n"
            "  \"requests\": []\n}\n");
  inv_.json = false;
  out_->clear();
  ASSERT_TRUE(RunTrustRequests(inv_, {}));
  EXPECT_EQ(out_->str(), "No open requests in Acme.\n");
}

TEST_F(TrustVerifyCmdTest, DevicesTableAndTheFirstFootnoteThatHolds) {
  engine_.devices.set_org_qor("qor:test:org:acme1");
  engine_.devices.set_org_name("Acme");
  engine_.devices.set_person("bob@example.com");
  auto device = [&](std::vector<std::string> words, bool this_device, bool checked, bool verified) {
    v1::TrustDevice* d = engine_.devices.add_devices();
    for (auto& w : words) d->add_words(w);
    *d->mutable_registered_at() = At(kNow - 24h * 5);
    d->set_this_device(this_device);
    d->set_checked(checked);
    d->set_verified(verified);
  };
  device({"acorn", "boss", "fly", "battle", "rubber", "wasp"}, true, true, true);
  device({"zoo", "zoo", "zoo", "zoo", "zoo", "zoo"}, false, true, false);
  device({"abandon", "abandon", "abandon", "abandon", "abandon", "abandon"}, false, false, false);
  const std::string table =
      "Devices of bob@example.com in Acme (* is this device):\n"
      "*  acorn boss fly battle rubber wasp                registered Dec 27, 2025  Verified\n"
      "   zoo zoo zoo zoo zoo zoo                          registered Dec 27, 2025  Not verified\n"
      "   abandon abandon abandon abandon abandon abandon  registered Dec 27, 2025  Not checked\n";
  struct Case {
    bool anchor_changed, no_pin, own_device_only;
    std::string footnote;
  };
  const std::vector<Case> cases = {
      {true, true, true,
       "The anchor of Acme changed, so qo can't check these devices. Run qo trust anchor --repin "
       "--org acme1 first.\n"},
      {false, true, true,
       "qo has no pinned anchor for Acme, so it can't check these devices. Run qo trust request "
       "--org acme1 first.\n"},
      {false, false, true, "qo can check only this device, from the org trust key it holds.\n"},
      {false, false, false, "qo couldn't read the bundle of some devices, so it didn't check them.\n"},
  };
  for (const Case& c : cases) {
    engine_.devices.set_anchor_changed(c.anchor_changed);
    engine_.devices.set_no_pin(c.no_pin);
    engine_.devices.set_own_device_only(c.own_device_only);
    out_->clear();
    ASSERT_TRUE(RunTrustDevices(inv_, {}));
    EXPECT_EQ(out_->str(), table + c.footnote);
  }
  // Every device checked: no footnote.
  engine_.devices.mutable_devices()->RemoveLast();
  out_->clear();
  ASSERT_TRUE(RunTrustDevices(inv_, {}));
  EXPECT_EQ(out_->str().find("qo "), std::string::npos) << out_->str();

  out_->clear();
  inv_.json = true;
  ASSERT_TRUE(RunTrustDevices(inv_, {}));
  Json doc = Json::parse(out_->str());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("org", "org_name", "person", "devices", "anchor_changed", "no_pin"));
  keys.clear();
  for (const auto& [k, v] : doc["devices"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("words", "registered_at", "checked", "verified", "this_device"));

  engine_.devices.clear_devices();
  engine_.devices.set_person("frank@example.com");
  inv_.json = false;
  out_->clear();
  ASSERT_TRUE(RunTrustDevices(inv_, {}));
  EXPECT_EQ(out_->str(), "frank@example.com has no registered device in Acme.\n");
}

TEST_F(TrustVerifyCmdTest, VerifyRefusesOutsideATerminalBeforeAnyCall) {
  const std::vector<std::pair<bool, bool>> cases = {{false, true}, {true, false}, {false, false}};
  for (const auto& [in_and_err, out] : cases) {
    sys_.terminal = [v = in_and_err] { return v; };
    sys_.stdout_terminal = [v = out] { return v; };
    ::qo::Status status = RunTrustVerify(inv_, std::vector<std::string>{"vr-1"});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "verify devices in a terminal");
  }
  EXPECT_TRUE(engine_.calls.empty());
}

class Answers : public Reader {
 public:
  // Each read gives the next answer and first moves the clock.
  Answers(Time& now, std::vector<std::pair<Duration, std::string>> script)
      : now_(now), script_(std::move(script)) {}
  Result<size_t> Read(std::span<char> buffer) override {
    if (next_ == script_.size()) return size_t{0};
    auto& [wait, line] = script_[next_++];
    now_ += wait;
    std::string text = line + "\n";
    std::copy(text.begin(), text.end(), buffer.begin());
    return text.size();
  }

 private:
  Time& now_;
  std::vector<std::pair<Duration, std::string>> script_;
  size_t next_ = 0;
};

TEST_F(TrustVerifyCmdTest, VerifyAsksUntilTheWordsHaveShownForTwoSeconds) {
  *engine_.prepared.mutable_request() = Info("vr-9", "bob@example.com", "Quellora CLI", 90s);
  for (const char* w : {"acorn", "boss", "fly", "battle", "rubber", "wasp"}) {
    engine_.prepared.add_words(w);
  }
  engine_.prepared.set_handle("0123456789abcdef0123456789abcdef");
  sys_.in = std::make_shared<Answers>(
      now_, std::vector<std::pair<Duration, std::string>>{{0s, " YES "}, {1900ms, "y"}, {100ms, "yes"}});
  ASSERT_TRUE(RunTrustVerify(inv_, std::vector<std::string>{"https://x/orgs/acme1/verify/tok"}));
  const std::string question =
      "Do these words match the words on bob@example.com's device? Type yes or no: ";
  EXPECT_EQ(out_->str(),
            "In Acme, bob@example.com asks to verify a Quellora CLI, 1 minute ago.\n"
            "Their six words:\n  1 acorn\n  2 boss\n  3 fly\n  4 battle\n  5 rubber\n  6 wasp\n" +
                question + "Read the six words first.\n" + question + question +
                "bob@example.com's Quellora CLI is verified in Acme.\n");
  EXPECT_EQ(engine_.prepare.selector().org(), "acme1");
  EXPECT_EQ(engine_.prepare.link_token(), "tok");
  EXPECT_EQ(engine_.submit.handle(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(engine_.submit.match());
  EXPECT_THAT(engine_.calls, ElementsAre("PrepareVerification", "SubmitVerification"));
}

TEST_F(TrustVerifyCmdTest, VerifyADeviceOfNoPersonAnswersNoUnderJSON) {
  *engine_.prepared.mutable_request() = Info("vr-9", "", "Unknown device", 0s);
  engine_.prepared.add_words("acorn");
  inv_.json = true;
  sys_.in = std::make_shared<Answers>(now_, std::vector<std::pair<Duration, std::string>>{{0s, "no"}});
  ASSERT_TRUE(RunTrustVerify(inv_, std::vector<std::string>{"vr-9"}));
  EXPECT_EQ(engine_.prepare.request_id(), "vr-9");
  EXPECT_FALSE(engine_.submit.match());
  EXPECT_EQ(err_->str(),
            "In Acme, a device that belongs to no person asks to be verified: an unknown device, "
            "just now.\nTheir six words:\n  1 acorn\n"
            "Do these words match the words on that device? Type yes or no: ");
  Json doc = Json::parse(out_->str());
  EXPECT_EQ(doc["request"]["state"], "mismatch");
  EXPECT_EQ(doc["words"].dump(), R"(["acorn"])");

  // Without JSON, the closing line; with the input ended, no answer.
  inv_.json = false;
  err_->clear();
  out_->clear();
  inv_.lines.reset();
  sys_.in = std::make_shared<Answers>(now_, std::vector<std::pair<Duration, std::string>>{{0s, "no"}});
  ASSERT_TRUE(RunTrustVerify(inv_, std::vector<std::string>{"vr-9"}));
  EXPECT_THAT(out_->str(), ::testing::EndsWith(
                               "Type yes or no: You said the words don't match. The request is "
                               "closed.\n"));
  inv_.lines.reset();
  sys_.in = std::make_shared<StringReader>("");
  engine_.calls.clear();
  ::qo::Status status = RunTrustVerify(inv_, std::vector<std::string>{"vr-9"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "no answer came");
  EXPECT_THAT(engine_.calls, ElementsAre("PrepareVerification"));
}

}  // namespace
}  // namespace qo::commands
