// Verifying other devices end to end: several devices, each its own HOME,
// runtime and state folder with its own daemon, signed in to the fake as
// people of Acme; qo trust verify runs under a pseudo-terminal that reads
// its questions and types the answers, and the fake's JavaScript checks
// every verification and sealed key that reaches it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <time.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/pty_run.h"
#include "support/qo_run.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Commands name this org by its last segment, as in --org acme1, while the fake's control calls
// and state use the whole identifier.
const std::string kAcme = "qor:test:org:acme1";
// Beta has the same members as Acme but org trust switched off. The refusal cases use it as the
// wrong org in an answer to an Acme link.
const std::string kBeta = "qor:test:org:beta2";

std::string Qor(const std::string& user) { return "qor:test:user:" + user; }
std::string Email(const std::string& user) { return user + "@example.com"; }

// One device: a person's own folders and daemon.
struct Device {
  explicit Device(std::string user) : user(std::move(user)) {}
  std::string user;
  TempDir home, runtime, state;

  // TZ is pinned to UTC because the tables qo prints carry dates that are compared with Today(),
  // which also works in UTC.
  std::map<std::string, std::string> Env() const {
    return {{"HOME", home.path()},
            {"XDG_RUNTIME_DIR", runtime.path()},
            {"QO_STATE_DIR", state.path()},
            {"USER", user},
            {"TZ", "UTC"}};
  }
  // Runs qo without a terminal and returns its exit code and outputs. Pty() is for commands that
  // ask questions or whose screen is read while they still run.
  QoResult Run(const std::vector<std::string>& args) const { return RunQoDevelop(args, Env()); }
  std::unique_ptr<PtyRun> Pty(const std::vector<std::string>& args, PtyOptions options = {}) const {
    return PtyRun::Develop(args, Env(), options);
  }
};

// The numbered words after `title` on a screen ("  1 acorn" ...).
std::vector<std::string> WordsAfter(const std::string& screen, const std::string& title) {
  // The title must end exactly where the first numbered line begins, so callers pass it with its
  // newline. The result is empty when the title is missing or one of the six labels is not in its
  // place, which is why tests check for six words before using them.
  std::vector<std::string> words;
  size_t at = screen.find(title);
  if (at == std::string::npos) return words;
  at += title.size();
  for (int i = 1; i <= 6; ++i) {
    const std::string label = "  " + std::to_string(i) + " ";
    // The label is matched at this exact position rather than searched for, so an extra line or a
    // skipped number gives no words instead of wrong ones.
    if (screen.compare(at, label.size(), label) != 0) return {};
    size_t end = screen.find('\n', at);
    words.push_back(screen.substr(at + label.size(), end - at - label.size()));
    at = end + 1;
  }
  return words;
}

// The reverse of WordsAfter: {"acorn", "birch"} becomes "  1 acorn\n  2 birch\n", the block qo
// prints under "Their six words:".
std::string Numbered(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) out += "  " + std::to_string(i + 1) + " " + words[i] + "\n";
  return out;
}

// The one-line form used in the rows of trust devices: words with a single space between them and
// none at either end.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Two lowercase digits per byte, high half first, so the byte 0x12 gives "12". The loop variable
// is unsigned because a negative char would index in front of the digit table.
std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "Jan 2, 2006" of today in UTC.
std::string Today() {
  time_t now = time(nullptr);
  struct tm utc{};
  gmtime_r(&now, &utc);
  // Only the month comes from strftime. The day is added as a plain number, since %d would pad it
  // and give "Jan 02" where qo prints "Jan 2". tm_year counts from 1900, so 126 stands for 2026.
  char buffer[32];
  strftime(buffer, sizeof buffer, "%b ", &utc);
  return std::string(buffer) + std::to_string(utc.tm_mday) + ", " + std::to_string(utc.tm_year + 1900);
}

// The prompt exactly as qo prints it, including the trailing space. Whole-screen comparisons
// depend on it, so a change of wording in qo has to be made here too.
std::string Question(const std::string& device) {
  return "Do these words match the words on " + device + "? Type yes or no: ";
}

// Holds one fake service and the devices signed in to it. Tests act on the server side through
// fake_.Control and on the client side by running qo as a device, then compare what qo printed
// with the state the fake recorded.
class TrustVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    json members = json::array();
    for (const char* user : {"alice", "bob", "carol", "dave", "frank"}) {
      members.push_back({{"user_id", Qor(user)}, {"email", Email(user)}});
    }
    members.push_back({{"user_id", Qor("twin1")}, {"email", "twins@example.com"}});
    members.push_back({{"user_id", Qor("twin2")}, {"email", "Twins@Example.com"}});
    const json groups = json::array({{{"group_qor", "qor:test:group:erin"}, {"name", "erin@example.com"}}});
    fake_.Control("POST", "/orgtrust/orgs",
                  {{"orgs", json::array({{{"id", kAcme}, {"name", "Acme"}, {"members", members},
                                          {"groups", groups}},
                                         {{"id", kBeta},
                                          {"name", "Beta"},
                                          {"members", members},
                                          {"org_trust", false}}})}});
  }
  void TearDown() override {
    // The daemons are stopped while the devices' folders still exist, since the command needs the
    // same environment to find its daemon. A failed stop does not fail the test.
    for (const auto& d : devices_) (void)d->Run({"daemon", "stop"});
  }

  // A new device of the user, signed in (which registers it in Acme).
  Device& SignIn(const std::string& user) {
    // Devices are held by pointer so that the returned reference stays valid when a later sign-in
    // makes the vector grow. Tests keep several of these references at once.
    devices_.push_back(std::make_unique<Device>(user));
    Device& d = *devices_.back();
    PrepareFakeSignIn(fake_, [&d](std::vector<std::string> args) { return d.Run(args); });
    // This sets who the fake says is signing in, so it has to come before the login command. The
    // setting is shared by all devices, which means sign-ins must run one after the other.
    fake_.Control("POST", "/auth/user", {{"sub", "usr_" + user}, {"email", Email(user)}, {"user_qor", Qor(user)}});
    QoResult login = d.Run({"auth", "login", "--device-code", "--software-key"});
    // An EXPECT, because the ASSERT macros return without a value and can't be used in a function
    // that returns a reference.
    EXPECT_EQ(login.code, 0) << login.err;
    return d;
  }

  json State() { return fake_.Control("GET", "/orgtrust/state"); }

  // The latest device qo registered for the user in Acme.
  json DeviceOf(const std::string& user) {
    // The loop keeps overwriting the match, so the last one listed wins. After a user signs out
    // and in again this gives the new identity, not the old one that is still registered. Devices
    // made by the fake are skipped, and the result is null when nothing matches.
    json found;
    // The state is kept in a local because looping directly over State()["devices"] would refer
    // into a temporary that is already destroyed. The other loops over the state do the same.
    const json state1 = State();
    for (const json& d : state1["devices"]) {
      if (d["org"] == kAcme && d["user"] == Qor(user) && !d["made_by_fake"].get<bool>()) found = d;
    }
    return found;
  }
  json RequestOf(const std::string& id) {
    // Finds the request by id in a freshly fetched state, so an answer that has just arrived is
    // seen. An unknown id gives null.
    const json state2 = State();
    for (const json& r : state2["requests"]) {
      if (r["id"] == id) return r;
    }
    return json();
  }
  std::vector<json> Submits() {
    // The SubmitVerification calls in the order the fake lists them, with the results of its
    // checks. An empty list is how the refusal tests show that no answer left the device.
    std::vector<json> out;
    const json state3 = State();
    for (const json& c : state3["calls"]) {
      if (c["procedure"] == "SubmitVerification") out.push_back(c);
    }
    return out;
  }

  // Waits until `trust status` of Acme says `words`.
  void AwaitStanding(const Device& d, const std::string& words) {
    QoResult status;
    // Polls up to 300 times with 100 ms between runs, so it gives up after 30 seconds plus the
    // time the commands take. A miss is recorded as a failure but does not stop the test.
    for (int i = 0; i < 300; ++i) {
      status = d.Run({"trust", "status", "--org", "acme1"});
      if (status.out.find(words) != std::string::npos) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no " << words << " in " << status.out << status.err;
  }

  // The device gets the org trust key from the fake's answer.
  void HoldKey(const Device& d) {
    QoResult request = d.Run({"trust", "request", "--org", "acme1", "--no-wait"});
    // With --no-wait the command exits with 75 while its request is still open. A failed ASSERT
    // here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(request.code, 75) << request.err;
    // The request id is not read from qo's output. It is found in the fake's state as the pending
    // request of this device's sum.
    const std::string sum = DeviceOf(d.user)["sum"];
    std::string id;
    const json state4 = State();
    for (const json& r : state4["requests"]) {
      if (r["device"] == sum && r["state"] == "pending") id = r["id"];
    }
    // Asking for a seal makes the fake deliver the org trust key along with the verification.
    // Without it the device would not reach the standing awaited on the next line.
    fake_.Control("POST", "/orgtrust/answer", {{"request", id}, {"seal", "ok"}});
    AwaitStanding(d, "Verified. This device holds the org trust key.");
  }

  // The device is verified by a bundle the fake serves.
  void VerifyByBundle(const Device& d, const std::string& kind = "org-key") {
    // Unlike HoldKey this opens no request and leaves the device without the org trust key, so it
    // can verify others but can't pass the key on. A kind such as "steps:15" sets the length of
    // the chain above the device.
    const std::string sum = DeviceOf(d.user)["sum"];
    fake_.Control("POST", "/orgtrust/bundle", {{"org", kAcme}, {"device", sum}, {"kind", kind}});
    AwaitStanding(d, "Verified by");
  }

  // A request of a device the fake makes; `user` names a person of Acme.
  json JSRequest(json ask) {
    // The argument is a copy, so the fields added here don't reach the caller's object. Without
    // "user" the request belongs to no person, which the listing test relies on.
    ask["org"] = kAcme;
    if (ask.contains("user")) ask["user"] = Email(ask["user"]);
    return fake_.Control("POST", "/orgtrust/js-request", ask);
  }

  FakeService fake_;
  // Declared after the fake, so the devices are destroyed before it.
  std::vector<std::unique_ptr<Device>> devices_;
};

// Opens the request on `requester` under a terminal, and reads its words
// and, when nobody got the request, its link.
struct Opened {
  // The command is still running when this is returned. The caller waits for it later to see how
  // the requester learns of the outcome.
  std::unique_ptr<PtyRun> run;
  std::vector<std::string> words;
  std::string link;
};

Opened OpenRequest(const Device& requester) {
  Opened o;
  o.run = requester.Pty({"trust", "request", "--org", "acme1"});
  EXPECT_TRUE(o.run->WaitFor("Your six words:\n"));
  // This line comes after the words and the link, so waiting for it ensures that the screen read
  // next holds both in full.
  EXPECT_TRUE(o.run->WaitFor("Waiting for the verification."));
  const std::string screen = o.run->Screen();
  o.words = WordsAfter(screen, "Your six words:\n");
  // The link stands on the line after this text, indented by two spaces. When another device got
  // the request the text is absent and the link stays empty.
  const std::string before_link = "read them your six words:\n  ";
  if (size_t at = screen.find(before_link); at != std::string::npos) {
    at += before_link.size();
    o.link = screen.substr(at, screen.find('\n', at) - at);
  }
  return o;
}

// Verifies on `verifier` with a "yes" typed at once (refused: the words
// were not read) and another after two seconds; the screen.
std::string VerifyWithYes(const Device& verifier, const std::string& what, const std::string& device,
                          int* code) {
  std::unique_ptr<PtyRun> run = verifier.Pty({"trust", "verify", what});
  run->Type("yes");  // typed ahead: read the moment the question is asked
  EXPECT_TRUE(run->WaitFor("Read the six words first.\n"));
  EXPECT_TRUE(run->WaitFor(Question(device)));
  // Slightly more than the two seconds qo demands between showing the words and accepting a yes,
  // so the second answer counts.
  std::this_thread::sleep_for(2100ms);
  run->Type("yes");
  *code = run->Wait();
  return run->Screen();
}

// Covers the whole exchange in both directions: alice verifies bob by link, then a device made by
// the fake by id. After alice signs in afresh and loses her standing, bob verifies her with the
// key he received from her.
TEST_F(TrustVerifyTest, TwoDevicesVerifyEachOtherBySixWords) {
  Device& a = SignIn("alice");
  HoldKey(a);
  Device& b = SignIn("bob");

  Opened asked = OpenRequest(b);
  ASSERT_EQ(asked.words.size(), 6u) << asked.run->Screen();
  // Bob has no other verified device, so qo prints a link for him to pass on, and alice uses that
  // link instead of the request id.
  ASSERT_THAT(asked.link, StartsWith(fake_.url() + "/orgs/acme1/verify/"));
  const json bob_device = DeviceOf("bob");
  std::string id;
  const json state5 = State();
  for (const json& r : state5["requests"]) {
    if (r["device"] == bob_device["sum"] && r["state"] == "pending") id = r["id"];
  }
  ASSERT_FALSE(id.empty());

  QoResult list = a.Run({"trust", "requests", "--org", "acme1"});
  ASSERT_EQ(list.code, 0) << list.err;
  // The ID column is as wide as the id plus two spaces. The heading "ID" followed by id.size()
  // spaces has the same width: for a 10-character id both are 12 wide.
  const std::string id_col = id + std::string(2, ' ');
  const std::string head_id = "ID" + std::string(id.size(), ' ');
  EXPECT_EQ(list.out, head_id + "PERSON           DEVICE        OPENED\n" + id_col +
                          "bob@example.com  Quellora CLI  just now\n");

  int code = -1;
  std::string screen = VerifyWithYes(a, asked.link, "bob@example.com's device", &code);
  EXPECT_EQ(code, 0) << screen;
  // The entire screen is compared, so any additional output fails the test. The question appears
  // twice because the first yes is turned down and asked again, and the typed answers themselves
  // do not show up.
  EXPECT_EQ(screen, "In Acme, bob@example.com asks to verify a Quellora CLI, just now.\n"
                    "Their six words:\n" + Numbered(asked.words) +
                    Question("bob@example.com's device") + "Read the six words first.\n" +
                    Question("bob@example.com's device") +
                    "bob@example.com's Quellora CLI is verified in Acme.\n");

  // The answer: a verification by the org trust key for bob's device, and
  // the key sealed to its reception key set, each checked by the fake.
  std::vector<json> submits = Submits();
  // Exactly one call: the yes that came too early must not have been sent.
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["checks"]["verification"], "ok");
  EXPECT_EQ(submits[0]["checks"]["sealed_key"], "ok");
  json call = fake_.Calls("/quellora.orgtrust.v1.OrgTrustService/SubmitVerification").back();
  EXPECT_TRUE(call["request"].contains("verified")) << call["request"].dump();
  // "sealed" marks an answer that carried the org trust key. A verifier without the key leaves
  // "device" here, as the bundle test shows.
  EXPECT_EQ(RequestOf(id)["answer"], "sealed");

  EXPECT_EQ(asked.run->Wait(), 0);
  EXPECT_THAT(asked.run->Screen(), HasSubstr("This device is verified in Acme.\n"));
  AwaitStanding(b, "Verified. This device holds the org trust key.");

  // A device the fake made asks for the key too: what alice seals to it
  // opens in JavaScript and pairs with the anchor.
  json js = JSRequest({{"user", "dave"}, {"key_set", "ok"}});
  screen = VerifyWithYes(a, js["id"], "dave@example.com's device", &code);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_EQ(RequestOf(js["id"])["sealed_key_opened"], "ok");

  // Alice signs out and in again: a new identity with new words, and no
  // trust state. Now bob verifies her.
  QoResult out = a.Run({"auth", "logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  fake_.Control("POST", "/auth/user", {{"sub", "usr_alice"}, {"email", Email("alice")}, {"user_qor", Qor("alice")}});
  QoResult in = a.Run({"auth", "login", "--device-code", "--software-key"});
  ASSERT_EQ(in.code, 0) << in.err;
  QoResult fresh = a.Run({"trust", "status", "--org", "acme1"});
  // trust status reports by exit code as well: it exits with 1 while the device is not verified.
  EXPECT_EQ(fresh.code, 1);
  EXPECT_THAT(fresh.out, HasSubstr("  This device   Not verified."));

  // Her old identity stays registered and holding the key at the server,
  // so the server tells her it got the request.
  Opened again = OpenRequest(a);
  ASSERT_EQ(again.words.size(), 6u) << again.run->Screen();
  EXPECT_THAT(again.run->Screen(), HasSubstr("Your other verified device got the request."));
  std::string again_id;
  const json state6 = State();
  for (const json& r : state6["requests"]) {
    // DeviceOf gives the newest identity, so this picks the request opened just now and not one
    // belonging to alice's earlier identity.
    if (r["device"] == DeviceOf("alice")["sum"] && r["state"] == "pending") again_id = r["id"];
  }
  screen = VerifyWithYes(b, again_id, "alice@example.com's device", &code);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_THAT(screen, StartsWith("In Acme, alice@example.com asks to verify a Quellora CLI, just "
                                 "now.\nTheir six words:\n" + Numbered(again.words)));
  EXPECT_THAT(screen, HasSubstr("alice@example.com's Quellora CLI is verified in Acme.\n"));
  EXPECT_EQ(again.run->Wait(), 0);
  AwaitStanding(a, "Verified. This device holds the org trust key.");

  // A third device of alice: her verified device got its request.
  Device& third = SignIn("alice");
  QoResult notified = third.Run({"trust", "request", "--org", "acme1", "--no-wait"});
  EXPECT_EQ(notified.code, 75) << notified.err;
  EXPECT_THAT(notified.out, HasSubstr("Your other verified device got the request. Check that it "
                                      "shows these words.\n"));
}

TEST_F(TrustVerifyTest, ADeviceVerifiedByABundleSignsTheVerificationItself) {
  Device& c = SignIn("carol");
  VerifyByBundle(c);
  // The kind decides the device name qo shows. Here 1 appears as "mobile app", while the listing
  // test gets "Browser extension" for 2, and requests without a kind show as "Quellora CLI".
  json dave = JSRequest({{"user", "dave"}, {"kind", 1}});

  int code = -1;
  std::string screen = VerifyWithYes(c, dave["id"], "dave@example.com's device", &code);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_THAT(screen, StartsWith("In Acme, dave@example.com asks to verify a mobile app, just "
                                 "now.\nTheir six words:\n" + Numbered(dave["words"])));
  EXPECT_THAT(screen, HasSubstr("dave@example.com's mobile app is verified in Acme.\n"));
  std::vector<json> submits = Submits();
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["checks"]["verification"], "ok");
  // Carol holds no org trust key, so her own device signed the verification and the request asked
  // for no sealed key.
  EXPECT_EQ(RequestOf(dave["id"])["answer"], "device");

  // The email is given in capitals to show that the lookup ignores case. The output uses the
  // address as the org has it.
  QoResult devices = c.Run({"trust", "devices", "--org", "acme1", "--user", "DAVE@EXAMPLE.COM"});
  ASSERT_EQ(devices.code, 0) << devices.err;
  // The row starts with three blanks: one where "*" would mark this device, then the two-space
  // gap.
  EXPECT_EQ(devices.out, "Devices of dave@example.com in Acme (* is this device):\n   " +
                             Joined(dave["words"]) + "  registered " + Today() + "  Verified\n");

  // A chain of 15 verifications above carol still takes one more: the
  // fake's JavaScript passes the 16-step bundle it builds.
  VerifyByBundle(c, "steps:15");
  json second = JSRequest({{"user", "dave"}});
  screen = VerifyWithYes(c, second["id"], "dave@example.com's device", &code);
  EXPECT_EQ(code, 0) << screen;
  EXPECT_EQ(Submits().back()["checks"]["verification"], "ok");
  const json state7 = State();
  for (const json& d : state7["devices"]) {
    // Carol's 15 steps plus her verification of this device make 16. That is the longest chain
    // allowed, and the refusal test covers a verifier who already stands at 16.
    if (d["sum"] == RequestOf(second["id"])["device"]) EXPECT_EQ(d["bundle_steps"], 16);
  }
}

TEST_F(TrustVerifyTest, RefusalsSendNoAnswer) {
  Device& a = SignIn("alice");
  HoldKey(a);
  Device& c = SignIn("carol");
  VerifyByBundle(c);
  Device& u = SignIn("frank");

  struct Case {
    std::string name;
    const Device* verifier;
    // A function rather than a value, so that the request is made only when its case runs. Several
    // cases change the fake's state while making it, and doing that up front would disturb the
    // cases before them.
    std::function<std::string()> request;  // the id or link to verify
    std::string err;                        // the whole error, or its start with "..."
  };
  // The inner lambda copies its argument because it runs after this call has returned.
  auto js = [this](json ask) { return [this, ask] { return JSRequest(ask)["id"].get<std::string>(); }; };
  auto in_state = [this](std::string state) {
    return [this, state] {
      const std::string id = JSRequest({{"user", "bob"}})["id"];
      // A verified request is produced by having the fake answer it. The other states are set
      // directly.
      if (state == "verified") {
        fake_.Control("POST", "/orgtrust/answer", {{"request", id}});
      } else {
        fake_.Control("POST", "/orgtrust/request-state", {{"request", id}, {"state", state}});
      }
      return id;
    };
  };
  // Order matters for carol: the last case lengthens her chain to 16, after which she could not
  // serve as an ordinary verified device. Note that a request in state "rejected" is reported to
  // the user as "mismatch".
  const std::vector<Case> cases = {
      {"a key set, and no key held", &c, js({{"user", "bob"}, {"key_set", "ok"}}),
       "qo: this request asks for the org trust key, which this device does not hold, so it "
       "can't verify: run qo trust request first\n"},
      {"an unverified device", &u, js({{"user", "bob"}}),
       "qo: only a verified device can answer requests: run qo trust request first\n"},
      {"its own request", &a,
       [this] {
         // The fake opens this request for alice's own registered device, so she is both requester
         // and verifier.
         return fake_.Control("POST", "/orgtrust/open-request",
                              {{"org", kAcme}, {"device", DeviceOf("alice")["sum"]}})["id"]
             .get<std::string>();
       },
       "qo: a device can't verify itself\n"},
      {"closed", &a, in_state("closed"), "qo: the request is closed, so it needs no answer\n"},
      {"rejected", &a, in_state("rejected"), "qo: the request is mismatch, so it needs no answer\n"},
      {"verified", &a, in_state("verified"), "qo: the request is verified, so it needs no answer\n"},
      {"a self-delegation that does not check", &a, js({{"user", "bob"}, {"self_delegation", "bad"}}),
       "qo: the requesting device's identity does not check: orgtrust: invalid self-delegation: ..."},
      {"a key set signed for another org", &a, js({{"user", "bob"}, {"key_set", "other-org"}}),
       "qo: the requesting device signed no ephemeral reception keyset for this org, so qo can't "
       "send it the org trust key: orgtrust: device identity does not sign its ephemeral "
       "reception keyset: ..."},
      {"a link answered with another org's request", &a,
       [this] {
         // The token and the link are genuine for Acme. Only the org in the fake's answer is
         // switched, so this shows that qo compares the answered org with the one in the link.
         const std::string token = JSRequest({{"user", "bob"}})["token"];
         fake_.Control("POST", "/orgtrust/link-org", {{"org", kBeta}});
         return fake_.url() + "/orgs/acme1/verify/" + token;
       },
       "qo: the server answered with a request of another org than Acme, so qo refuses it\n"},
      {"a chain of 16 verifications", &c,
       [this, &c] {
         VerifyByBundle(c, "steps:16");
         return JSRequest({{"user", "bob"}})["id"].get<std::string>();
       },
       "qo: this device's chain of verifications is full, so it can't verify another device\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string what = k.request();
    std::unique_ptr<PtyRun> run = k.verifier->Pty({"trust", "verify", what});
    // Nothing is typed, so a command that got as far as the question would not end by itself.
    // Exiting here shows that the refusal comes before the question.
    EXPECT_EQ(run->Wait(), 1);
    // A trailing "..." means that only the start is compared, because the rest is detail from the
    // failed check. The three dots are cut off first.
    if (k.err.ends_with("...")) {
      EXPECT_THAT(run->Screen(), StartsWith(k.err.substr(0, k.err.size() - 3)));
    } else {
      EXPECT_EQ(run->Screen(), k.err);
    }
    // Undoes the link case, so that later requests are answered with their own org again. It is
    // harmless after the other cases.
    fake_.Control("POST", "/orgtrust/link-org", {{"org", ""}});
  }
  EXPECT_TRUE(Submits().empty());

  // The anchor changes between the words and the answer: this device no
  // longer stands verified, and its match is not sent.
  const std::string id = JSRequest({{"user", "bob"}})["id"];
  std::unique_ptr<PtyRun> run = a.Pty({"trust", "verify", id});
  // The anchor must change after the question is on screen. Rotated earlier, it would test a
  // refusal before the words instead of the check made again on sending.
  ASSERT_TRUE(run->WaitFor(Question("bob@example.com's device")));
  fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
  // Without this wait the yes would be turned down as too early and the anchor check would not be
  // reached.
  std::this_thread::sleep_for(2100ms);
  run->Type("yes");
  EXPECT_EQ(run->Wait(), 1);
  EXPECT_THAT(run->Screen(),
              HasSubstr(Question("bob@example.com's device") +
                        "qo: the anchor of org acme1 changed, so this device is no longer "
                        "verified there: run qo trust anchor --repin --org acme1, then qo trust "
                        "request --org acme1\n"));
  EXPECT_TRUE(Submits().empty());
}

TEST_F(TrustVerifyTest, AMismatchClosesTheRequest) {
  Device& a = SignIn("alice");
  HoldKey(a);
  Device& b = SignIn("bob");
  Opened asked = OpenRequest(b);
  ASSERT_EQ(asked.words.size(), 6u);
  // The fake lists requests oldest first, so the last one is bob's and not the request HoldKey
  // opened for alice.
  const std::string id = State()["requests"].back()["id"];

  std::unique_ptr<PtyRun> run = a.Pty({"trust", "verify", id});
  run->Type("no");  // a mismatch needs no wait
  EXPECT_EQ(run->Wait(), 0);
  EXPECT_THAT(run->Screen(), ::testing::EndsWith(
                                 Question("bob@example.com's device") +
                                 "You said the words don't match. bob@example.com's request is "
                                 "closed.\n"));
  std::vector<json> submits = Submits();
  ASSERT_EQ(submits.size(), 1u);
  // Protobuf fields on the wire: 0a and length 12 (hex, 18 bytes) hold the org, then 12 with a
  // one-byte length holds the id. 2a00 is field 5, present but empty, which carries the mismatch.
  // The one-byte length is right for ids under 128 bytes.
  EXPECT_EQ(submits[0]["body_hex"], "0a12" + Hex(kAcme) + "12" + Hex(std::string(1, char(id.size()))) +
                                        Hex(id) + "2a00");
  EXPECT_EQ(asked.run->Wait(), 1);
  EXPECT_THAT(asked.run->Screen(),
              HasSubstr("The verifier said the words don't match, so the request is closed. Run "
                        "qo trust request to open a new one.\n"));
}

TEST_F(TrustVerifyTest, VerifyRunsOnlyInATerminal) {
  Device& a = SignIn("alice");
  HoldKey(a);
  const json bob = JSRequest({{"user", "bob"}});
  const std::string id = bob["id"];
  const std::string trust_calls = "/quellora.orgtrust.v1.OrgTrustService/*";
  // Counted after the setup, so the comparison further down covers just the two refused runs. The
  // pattern takes in all methods of the service.
  const size_t calls = fake_.Calls(trust_calls).size();

  QoResult piped = a.Run({"trust", "verify", id});
  EXPECT_EQ(piped.code, 1);
  EXPECT_EQ(piped.err, "qo: verify devices in a terminal\n");
  // Here input and standard error are a terminal but standard output is a pipe. qo must refuse
  // this too, with the error on the screen and nothing in the pipe.
  std::unique_ptr<PtyRun> out_piped = a.Pty({"trust", "verify", id}, {.stdout_to_pipe = true});
  EXPECT_EQ(out_piped->Wait(), 1);
  EXPECT_EQ(out_piped->Screen(), "qo: verify devices in a terminal\n");
  EXPECT_EQ(out_piped->PipedOut(), "");
  EXPECT_EQ(fake_.Calls(trust_calls).size(), calls) << "no call reached the fake";

  // Under --output json the words and the question go to standard error,
  // and one document follows.
  std::unique_ptr<PtyRun> run = a.Pty({"trust", "verify", id, "--output", "json"});
  // "no" is used because it is accepted without the two-second wait. The document then reports the
  // state "mismatch".
  run->Type("no");
  EXPECT_EQ(run->Wait(), 0);
  const std::string screen = run->Screen();
  const std::string asked = "In Acme, bob@example.com asks to verify a Quellora CLI, just now.\n"
                            "Their six words:\n" + Numbered(bob["words"]) +
                            Question("bob@example.com's device");
  ASSERT_THAT(screen, StartsWith(asked));
  // Parsing begins right after the question, so any stray text before or after the document fails.
  // The ordered type keeps the keys as printed, where plain json would sort them and hide a wrong
  // order.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(screen.substr(asked.size()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("request", "words"));
  EXPECT_EQ(doc["request"]["id"], id);
  EXPECT_EQ(doc["request"]["state"], "mismatch");
  EXPECT_EQ(doc["request"]["person"], "bob@example.com");
  EXPECT_EQ(doc["words"], bob["words"]);
}

TEST_F(TrustVerifyTest, RequestsOfThisOrg) {
  Device& a = SignIn("alice");
  HoldKey(a);
  QoResult none = a.Run({"trust", "requests", "--org", "acme1"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No open requests in Acme.\n");
  QoResult none_json = a.Run({"trust", "requests", "--org", "acme1", "--output", "json"});
  EXPECT_EQ(json::parse(none_json.out), json({{"org", kAcme}, {"org_name", "Acme"}, {"requests", json::array()}}));

  // Three hours is 10800 seconds, shown as "3 hours ago". The age also puts this request behind
  // the next one, although it was made first, so the order of the list is tested by time and not
  // by creation.
  const json bob = JSRequest({{"user", "bob"}, {"age_s", 3 * 3600}});
  const json nobody = JSRequest({{"kind", 2}});
  struct Case {
    std::string id, person, device;
  };
  for (const Case& k : std::vector<Case>{{bob["id"], "bob@example.com", "Quellora CLI"},
                                          {nobody["id"], "no person", "Browser extension"}}) {
    // With an id the command prints the details of one request instead of the table.
    QoResult one = a.Run({"trust", "requests", "--org", "acme1", k.id});
    ASSERT_EQ(one.code, 0) << one.err;
    const std::string opened = k.person == "no person" ? "just now" : "3 hours ago";
    EXPECT_EQ(one.out, "Request " + k.id + " in Acme\n  Person   " + k.person + "\n  Device   " +
                           k.device + "\n  Opened   " + opened + "\n  State    pending\n");
  }
  QoResult list = a.Run({"trust", "requests", "--org", "acme1", "--output", "json"});
  ASSERT_EQ(list.code, 0) << list.err;
  json doc = json::parse(list.out);
  // Two, not three: the request alice opened in HoldKey has been answered and no longer counts as
  // open. The ASSERT also guards the indexing below.
  ASSERT_EQ(doc["requests"].size(), 2u);
  EXPECT_EQ(doc["requests"][0]["id"], nobody["id"]) << "newest first";
  EXPECT_EQ(doc["requests"][0]["no_person"], true);
  EXPECT_EQ(doc["requests"][1]["person"], "bob@example.com");
  EXPECT_EQ(doc["requests"][1]["device_kind"], "Quellora CLI");
}

TEST_F(TrustVerifyTest, DevicesOfAPersonAndTheirStanding) {
  Device& b = SignIn("bob");
  HoldKey(b);
  const json checked = fake_.Control("POST", "/orgtrust/device", {{"org", kAcme}, {"user", Email("bob")}});
  const json unverified =
      fake_.Control("POST", "/orgtrust/device", {{"org", kAcme}, {"user", Email("bob")}, {"verified", false}});
  // DeviceOf leaves out devices made by the fake, so these are the words of bob's real device and
  // not of the two created above.
  const std::string own = Joined(DeviceOf("bob")["words"]);
  // Columns as wide as their widest cell plus two.
  auto table = [&](const std::string& first, const std::string& second, const std::string& third) {
    const std::vector<std::string> words = {own, Joined(checked["words"]), Joined(unverified["words"])};
    const std::vector<std::string> standings = {first, second, third};
    size_t width = 0;
    for (const std::string& w : words) width = std::max(width, w.size());
    std::string out = "Devices of bob@example.com in Acme (* is this device):\n";
    for (size_t i = 0; i < words.size(); ++i) {
      // Pads to the longest words plus two: if the longest take 40 characters, a row of 36 gets 40
      // + 2 - 36 = 6 spaces.
      out += std::string(i == 0 ? "*" : " ") + "  " + words[i] + std::string(width + 2 - words[i].size(), ' ') +
             "registered " + Today() + "  " + standings[i] + "\n";
    }
    return out;
  };
  auto devices = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"trust", "devices", "--org", "acme1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return b.Run(args);
  };
  QoResult listed = devices();
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out, table("Verified", "Verified", "Not verified"));

  // Revoking one device changes its row alone. Bob's own row stays verified.
  fake_.Control("POST", "/orgtrust/revoke", {{"org", kAcme}, {"device", checked["device"]}});
  EXPECT_EQ(devices().out, table("Verified", "Not verified", "Not verified"));

  // With no bundles from the server, qo can judge just its own device, from the key it holds. The
  // others become "Not checked", which is kept apart from "Not verified" because no check took
  // place.
  fake_.Control("POST", "/orgtrust/bundles-unimplemented", {{"mode", "connect"}});
  EXPECT_EQ(devices().out, table("Verified", "Not checked", "Not checked") +
                               "qo can check only this device, from the org trust key it holds.\n");
  // Switched back on, so that the later tables don't depend on this mode.
  fake_.Control("POST", "/orgtrust/bundles-unimplemented", {{"mode", "off"}});

  struct Refusal {
    std::string user, err;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"nobody@example.com", "qo: no member of Acme has the email nobody@example.com\n"},
           {"erin@example.com", "qo: no member of Acme has the email erin@example.com\n"},
           {"twins@example.com", "qo: 2 members of Acme have the email twins@example.com\n"},
       }) {
    QoResult refused = devices({"--user", r.user});
    EXPECT_EQ(refused.code, 1) << r.user;
    EXPECT_EQ(refused.err, r.err);
  }
  // Frank is a member who has not signed in here. Having no devices is a normal result with exit
  // code 0, unlike the unknown or ambiguous addresses above.
  QoResult frank = devices({"--user", "frank@example.com"});
  ASSERT_EQ(frank.code, 0) << frank.err;
  EXPECT_EQ(frank.out, "frank@example.com has no registered device in Acme.\n");
  QoResult frank_json = devices({"--user", "frank@example.com", "--output", "json"});
  EXPECT_EQ(json::parse(frank_json.out)["devices"], json::array());

  // No anchor pinned for an org that got org trust after the sign-in.
  json gamma = fake_.Control("POST", "/orgtrust/org",
                             {{"id", "qor:test:org:gamma3"}, {"name", "Gamma"},
                              {"members", json::array({{{"user_id", Qor("bob")}, {"email", Email("bob")}}})}});
  const json there = fake_.Control("POST", "/orgtrust/device", {{"org", "qor:test:org:gamma3"}, {"user", Email("bob")}});
  QoResult unpinned = b.Run({"trust", "devices", "--org", "gamma3"});
  ASSERT_EQ(unpinned.code, 0) << unpinned.err;
  // The row has no "*", since the device in Gamma was made by the fake and is not the one running
  // the command.
  EXPECT_EQ(unpinned.out, "Devices of bob@example.com in Gamma (* is this device):\n   " +
                              Joined(there["words"]) + "  registered " + Today() +
                              "  Not checked\nqo has no pinned anchor for Gamma, so it can't check "
                              "these devices. Run qo trust request --org gamma3 first.\n");

  // The anchor changed since it was pinned.
  fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
  // After the rotation the pinned anchor no longer matches, so even the device that holds the old
  // key loses its standing, and its row below reads "Not checked" as well.
  EXPECT_EQ(b.Run({"trust", "status", "--org", "acme1"}).code, 1);
  QoResult changed = devices();
  EXPECT_EQ(changed.out, table("Not checked", "Not checked", "Not checked") +
                             "The anchor of Acme changed, so qo can't check these devices. Run qo "
                             "trust anchor --repin --org acme1 first.\n");
  json doc = json::parse(devices({"--output", "json"}).out);
  // The JSON form gives the anchor change as a field of its own, where the text form adds a
  // sentence below the table.
  EXPECT_EQ(doc["anchor_changed"], true);
  EXPECT_EQ(doc["devices"][0]["this_device"], true);
}

}  // namespace
}  // namespace qo::testing
