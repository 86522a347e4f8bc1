// qo trust end to end: qo-develop signed in as alice (Acme with org trust,
// Beta without) against the fake, whose org trust side is JavaScript: the
// request, its six words and link, the answer with the sealed org trust key,
// and the status that follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/pty_run.h"
#include "support/qo_run.h"
#include "support/store_entry.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// The short form acme1, the part after the last colon, is what the commands, messages and links
// below use for this org.
const std::string kAcme = "qor:test:org:acme1";
const std::string kAlice = "qor:test:user:alice";

// Each test starts with a fresh fake, a fresh home directory and a finished sign-in. The tests
// then look at three places: what the command printed, what the fake logged and holds in its org
// trust state, and what the daemon stored in the encrypted entry under the home directory.
class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the user and the orgs have to exist before the login at the end, because
    // the sign-in itself registers the device in orgs that have org trust and writes about them to
    // standard error.
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) { return Dev(args); });
    fake_.Control("POST", "/auth/user",
                  {{"sub", "usr_alice"}, {"email", "alice@example.com"}, {"user_qor", kAlice}});
    const json members = json::array(
        {{{"user_id", kAlice}, {"email", "alice@example.com"}},
         {{"user_id", "qor:test:user:bob"}, {"email", "bob@example.com"}}});
    // Keeps the fake's answer for the first org, Acme. Its anchor_words and anchor_b64 are the
    // values the later tests compare the pinned anchor with.
    acme_ = fake_.Control(
        "POST", "/orgtrust/orgs",
        {{"orgs", json::array({{{"id", kAcme}, {"name", "Acme"}, {"members", members}},
                               {{"id", "qor:test:org:beta2"},
                                {"name", "Beta"},
                                {"members", members},
                                {"org_trust", false}}})}})["orgs"][0];
    login_ = Dev({"auth", "login", "--device-code", "--software-key"});
    ASSERT_EQ(login_.code, 0) << login_.err;
  }
  // Stops the daemon while the home directory with its socket and state still exists. The result
  // is dropped, so a failed stop does not fail the test.
  void TearDown() override { (void)Dev({"daemon", "stop"}); }

  // HOME points into the test's own directory, so the daemon, its socket and its store stay apart
  // from those of other tests and of the real user.
  QoResult Dev(std::vector<std::string> args) {
    return RunQoDevelop(args, {{"HOME", home_.path()}, {"USER", "alice"}, {"TZ", "UTC"}});
  }

  json State() { return fake_.Control("GET", "/orgtrust/state"); }
  // Finds this device's six words as the fake knows them, passing over devices that the fake made
  // itself. An empty result means that no device is registered in Acme yet.
  std::vector<std::string> DeviceWords() {
    // The state is held in a local variable because a range-for over a member of a temporary would
    // walk over freed memory. The methods below do the same.
    json state = State();
    for (const json& d : state["devices"]) {
      if (d["org"] == kAcme && !d["made_by_fake"].get<bool>()) {
        return d["words"].get<std::vector<std::string>>();
      }
    }
    return {};
  }
  // Counts by adding the comparison as 0 or 1. Tests use it to tell a reused verification request
  // from a new one, which the output alone would not show.
  int Creates() {
    int n = 0;
    json state = State();
    for (const json& c : state["calls"]) n += c["procedure"] == "CreateVerificationRequest";
    return n;
  }

  // The org trust calls of one procedure, or of all, since the fake started.
  std::vector<json> CallsOf(const std::string& procedure = "") {
    std::vector<json> out;
    const json state = State();
    for (const json& c : state["calls"]) {
      if (procedure.empty() || c["procedure"] == procedure) out.push_back(c);
    }
    return out;
  }
  std::string StateDir() const { return home_.Join(".local/state/qo"); }
  // The entry's name is derived from the service's address and the user's id, so each account at
  // each service has its own entry.
  std::string EntryName() { return "orgtrust/" + StoreAccountID(fake_.url(), "usr_alice"); }
  // Decrypts the entry from disk without asking the daemon, so looking does not change anything.
  // The ordered type keeps the members as they were written, which the tests compare in order.
  nlohmann::ordered_json Entry() { return OpenStoreEntry(StateDir(), EntryName()); }
  std::string EntryFile() { return StateDir() + "/secure/" + EntryName() + ".enc"; }

  FakeService fake_;
  TempDir home_;
  json acme_;
  QoResult login_;
};


// Numbers the words from 1 and puts the label before the first, with spaces of the same width
// before the others. The label "Words " and the words a and b give "Words 1 a" and, on the next
// line, six spaces and "2 b".
std::string NumberedWords(const std::vector<std::string>& words, const std::string& label) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    out += (i == 0 ? label : std::string(label.size(), ' ')) + std::to_string(i + 1) + " " +
           words[i] + "\n";
  }
  return out;
}

TEST_F(TrustTest, RequestWithoutWaitingShowsTheWordsAndTheLink) {
  // Exit code 75 means here as elsewhere that the request is open but not yet answered.
  QoResult first = Dev({"trust", "request", "--org", "acme1", "--no-wait"});
  ASSERT_EQ(first.code, 75) << first.err;
  std::vector<std::string> words = DeviceWords();
  ASSERT_EQ(words.size(), 6u);
  json state = State();
  ASSERT_EQ(state["requests"].size(), 1u);
  const std::string token = state["requests"][0]["token"];
  EXPECT_EQ(first.out, "Your six words:\n" + NumberedWords(words, "  ") +
                           "Nobody got the request. Send this link to someone in Acme who has a "
                           "verified device, and read them your six words:\n  " +
                           fake_.url() + "/orgs/acme1/verify/" + token + "\n");
  for (const json& call : state["calls"]) {
    if (call["procedure"] != "CreateVerificationRequest") continue;
    const std::string body = call["body_hex"];
    EXPECT_THAT(body, HasSubstr("1804"));
    // If the bytes are missing, find returns npos, and passing that to substr would throw. Falling
    // back to position 0 makes it an ordinary failed comparison instead.
    EXPECT_EQ(body.substr(body.find("12410d") == std::string::npos ? 0 : body.find("12410d"), 6),
              "12410d");
    EXPECT_EQ(call["checks"]["reception_keyset"], "ok");
  }
  // Also proves that the loop above looked at a request, since it skips other procedures and would
  // pass without a word on an empty log.
  ASSERT_EQ(Creates(), 1);

  QoResult again = Dev({"trust", "request", "--org", "acme1", "--no-wait"});
  ASSERT_EQ(again.code, 75) << again.err;
  EXPECT_EQ(Creates(), 1);
  // The same output, the link's token included, together with an unchanged count shows that the
  // second run picked up the stored request.
  EXPECT_EQ(again.out, first.out);

  QoResult doc = Dev({"trust", "request", "--org", "acme1", "--no-wait", "--output", "json"});
  ASSERT_EQ(doc.code, 75) << doc.err;
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(doc.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("org", "org_name", "words", "request", "state"));
  EXPECT_EQ(out["state"], "waiting");
  EXPECT_EQ(out["words"].get<std::vector<std::string>>(), words);
}

// An answer given while no daemon ran is read when the next one starts,
// before any trust command asks.
TEST_F(TrustTest, AnAnswerGivenWhileTheDaemonWasStoppedIsReadAtItsStart) {
  QoResult request = Dev({"trust", "request", "--org", "acme1", "--no-wait"});
  ASSERT_EQ(request.code, 75) << request.err;
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  // Counts reads of the verification request in the fake's log. Watching the fake leaves the
  // daemon alone, so a new read can be put down to its start and not to a command of this test.
  auto reads = [this] {
    int n = 0;
    const json state = State();
    for (const json& c : state["calls"]) n += c["procedure"] == "GetVerificationRequest";
    return n;
  };
  // Taken after the daemon stopped, so the reads made by the request command are already counted
  // and can't be mistaken for new ones.
  const int before = reads();
  fake_.Control("POST", "/orgtrust/answer", {{"seal", "ok"}});

  QoResult start = Dev({"daemon", "start"});
  ASSERT_EQ(start.code, 0) << start.err;
  // Waits up to 200 * 100 ms = 20 s, because the daemon reads the request on its own time after
  // the start command has returned.
  for (int i = 0; i < 200 && reads() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(reads(), before) << "the daemon's start read no request";
  // The start pass alone took the key up and cleared the request.
  nlohmann::ordered_json acme;
  for (int i = 0; i < 200; ++i) {
    // The store is read before any trust status runs, since a status takes up an answered key by
    // itself and would hide a start that did not.
    acme = Entry()[kAcme];
    if (acme.contains("key")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(acme.contains("key")) << acme.dump();
  EXPECT_FALSE(acme.contains("request")) << acme.dump();
  QoResult status;
  // Asks again until the device shows as verified, for up to a hundred rounds. The last status is
  // kept, so a failure shows what it said.
  for (int i = 0; i < 100; ++i) {
    status = Dev({"trust", "status"});
    if (status.out.find("Verified.") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_THAT(status.out,
              HasSubstr("Acme\n  This device   Verified. This device holds the org trust key.\n"));
}

TEST_F(TrustTest, VerifiedByTheOrgTrustKey) {
  // The request command waits for its answer, so the answer has to come from a second thread. The
  // thread waits until the fake holds a pending request, because there is nothing to answer before
  // that.
  std::thread answer([this] {
    for (;;) {
      json state = State();
      bool pending = false;
      for (const json& r : state["requests"]) pending |= r["state"] == "pending";
      if (pending) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fake_.Control("POST", "/orgtrust/answer", {{"seal", "ok"}});
  });
  QoResult request = Dev({"trust", "request", "--org", "acme1"});
  answer.join();
  ASSERT_EQ(request.code, 0) << request.err;
  EXPECT_THAT(request.out, HasSubstr("This device is verified in Acme.\n"));

  QoResult status = Dev({"trust", "status"});
  ASSERT_EQ(status.code, 0) << status.err;
  std::vector<std::string> anchor = acme_["anchor_words"].get<std::vector<std::string>>();
  std::string joined;
  for (const std::string& w : anchor) joined += (joined.empty() ? "" : " ") + w;
  // One long match checks the order of the parts as well as their text: the device's words, then
  // Acme, its standing and the anchor. It stops at "(pinned " because the time differs from run to
  // run.
  EXPECT_THAT(status.out, HasSubstr("Device key    software key\n" +
                                    NumberedWords(DeviceWords(), "Your words    ") +
                                    "Acme\n  This device   Verified. This device holds the org "
                                    "trust key.\n  Anchor        " +
                                    joined + " (pinned "));
  EXPECT_THAT(status.out, HasSubstr(")\nBeta\n  No org trust yet.\n"));

  // The store entry, opened with python3 cryptography: Acme's anchor is
  // the fake's, its identity sum the device's; Beta only looked at.
  const std::string state = home_.Join(".local/state/qo");
  const std::string name = "orgtrust/" + StoreAccountID(fake_.url(), "usr_alice");
  struct stat st {};
  ASSERT_EQ(::stat((state + "/secure/" + name + ".enc").c_str(), &st), 0);
  // The mask removes the file type bits, so the comparison is about permissions alone: read and
  // write for the owner and nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  nlohmann::ordered_json entry = OpenStoreEntry(state, name);
  std::vector<std::string> members;
  for (const auto& [k, v] : entry[kAcme].items()) members.push_back(k);
  // The request member is gone once the key is in the entry. Compare AnAnchorNoLongerServed, where
  // a request is stored and there is no key yet.
  EXPECT_THAT(members, ::testing::ElementsAre("anchor", "pinned_at", "key", "identity_sum", "since"));
  EXPECT_EQ(entry["qor:test:org:beta2"].dump(), "{}");
  EXPECT_EQ(entry[kAcme]["anchor"], acme_["anchor_b64"]);
  // Passes the stored anchor through base64 and protoc, which shows that it is a whole message and
  // not just a string equal to the fake's.
  QoResult anchor_decoded = RunArgv(
      {"/bin/sh", "-c",
       "echo " + entry[kAcme]["anchor"].get<std::string>() + " | base64 -d | /usr/bin/protoc -I" +
           std::string(QO_SOURCE_DIR) +
           "/proto --decode quellora.hybridkeyset.v1.HybridKeySetWithDetachedKeys "
           "quellora/hybridkeyset/v1/hybrid_key_set_with_detached_keys.proto"},
      {});
  EXPECT_EQ(anchor_decoded.code, 0) << anchor_decoded.err;
  EXPECT_THAT(anchor_decoded.out, HasSubstr("hybrid_key_set"));
  std::string sum_hex;
  const json devices = State()["devices"];
  for (const json& d : devices) {
    if (d["org"] == kAcme) sum_hex = d["sum"];
  }
  const std::string sum_b64 = entry[kAcme]["identity_sum"];
  // The store holds the sum in base64 and the fake reports it in hex, so Python converts one into
  // the other. The print ends without a newline, which would break the comparison.
  EXPECT_EQ(Python("import base64,sys; print(base64.b64decode(sys.argv[1]).hex(), end='')",
                   {sum_b64}),
            sum_hex);
  EXPECT_EQ(sum_hex.substr(0, 2), "0d");
  // 130 hex digits are 65 bytes.
  EXPECT_EQ(sum_hex.size(), 130u);

  QoResult doc = Dev({"trust", "status", "--output", "json"});
  ASSERT_EQ(doc.code, 0) << doc.err;
  nlohmann::ordered_json out = nlohmann::ordered_json::parse(doc.out);
  auto keys_of = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> names;
    for (const auto& [k, v] : j.items()) names.push_back(k);
    return names;
  };
  EXPECT_THAT(keys_of(out), ::testing::ElementsAre("device_key", "orgs"));
  EXPECT_THAT(keys_of(out["device_key"]), ::testing::ElementsAre("store", "words"));
  std::vector<std::string> keys = keys_of(out["orgs"][0]);
  EXPECT_THAT(keys, ::testing::ElementsAre("org", "org_name", "standing", "holds_org_trust_key",
                                           "since", "anchor_words", "pinned_at"));
  // An org without org trust has just these three members: no empty anchor, no key flag and no
  // dates. Comparing the dumped text checks the order too.
  EXPECT_EQ(out["orgs"][1].dump(),
            R"({"org":"qor:test:org:beta2","org_name":"Beta","standing":"no_org_trust"})");
}

}  // namespace
}  // namespace qo::testing

namespace qo::testing {
namespace {

TEST_F(TrustTest, OrgSelection) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"trust", "request"},
       "qo: the account belongs to several orgs: use --org with one of acme1 (Acme), beta2 "
       "(Beta)\n"},
      {{"trust", "status", "--org", "nope"},
       "qo: no single org is named nope: use --org with one of acme1 (Acme), beta2 (Beta)\n"},
  };
  for (const Case& c : cases) {
    QoResult r = Dev(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The same org is found by its full id, by its short id and by its name, where case does not
  // count: "ACME" finds "Acme". The exit code is left unchecked because a device that is not yet
  // verified makes status return 1.
  for (std::string org : {"qor:test:org:acme1", "acme1", "ACME"}) {
    QoResult r = Dev({"trust", "status", "--org", org, "--output", "json"});
    // With exceptions turned off, output that is not JSON gives a discarded value. The is_object
    // check then fails with the real output in its message.
    nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << org << ": " << r.out << r.err;
    ASSERT_EQ(doc["orgs"].size(), 1u) << org;
    EXPECT_EQ(doc["orgs"][0]["org"], kAcme) << org;
  }
}

TEST_F(TrustTest, RefusedSealsAndAChangedAnchor) {
  // Starts a thread that waits for a pending request and answers it with the given kind of seal.
  // The inner lambda copies seal, because the thread goes on running after this call has returned
  // and its parameter is gone.
  auto answer_with = [this](std::string seal) {
    return std::thread([this, seal] {
      for (;;) {
        json state = State();
        bool pending = false;
        for (const json& r : state["requests"]) pending |= r["state"] == "pending";
        if (pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      fake_.Control("POST", "/orgtrust/answer", {{"seal", seal}});
    });
  };
  std::thread other = answer_with("other-request");
  // A key sealed for another request can't be opened by this device. The command must end with an
  // error and not go on waiting, and the run after it must be able to ask anew.
  QoResult refused = Dev({"trust", "request", "--org", "acme1"});
  other.join();
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("qo: the org trust key sent to this device in org acme1 does not open, so "
                        "qo does not trust it: run qo trust request again: orgtrust: sealed key "
                        "does not open"));

  std::thread ok = answer_with("ok");
  QoResult verified = Dev({"trust", "request", "--org", "acme1"});
  ok.join();
  ASSERT_EQ(verified.code, 0) << verified.err;

  // Changes the anchor that the fake serves, while the device still has the old one pinned.
  // rotated carries the new words, which the rest of the test needs.
  json rotated = fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
  QoResult status = Dev({"trust", "status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_THAT(status.out,
              HasSubstr("  This device   Not verified. The org's anchor changed. Run qo trust "
                        "anchor --repin --org acme1, then qo trust request --org acme1.\n"));
  // Asking again is refused as long as the pins differ, so a changed anchor can't slip in through
  // a new request. The user has to repin first.
  QoResult request = Dev({"trust", "request", "--org", "acme1"});
  EXPECT_EQ(request.err,
            "qo: the anchor of org acme1 changed, so this device is no longer verified there: "
            "run qo trust anchor --repin --org acme1, then qo trust request --org acme1\n");

  std::vector<std::string> served = rotated["anchor_words"].get<std::vector<std::string>>();
  std::string words;
  for (const std::string& w : served) words += (words.empty() ? "" : " ") + w;
  QoResult shown = Dev({"trust", "anchor", "--org", "acme1"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // Shows the served anchor beside the pinned one, with the team id, so that a person has
  // something to compare before repinning.
  EXPECT_THAT(shown.out, HasSubstr("  Served    " + words + "\n  Team      " +
                                   rotated["team_id"].get<std::string>() + "\n"));
  EXPECT_THAT(shown.out, HasSubstr("The served anchor is not the pinned one. Compare it with the "
                                   "org trust page, then run qo trust anchor --repin --org "
                                   "acme1.\n"));

  // Without a terminal a repin needs both --yes and the right words in --expect. Six words that do
  // not match the served anchor are refused just as missing ones are.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"--yes"}, "qo: --yes needs --expect with the six words of the anchor you compared\n"},
      {{"--yes", "--expect", "a b c d e f"},
       "qo: the served anchor's words are not the words of --expect, so nothing was pinned\n"},
      {{"--output", "json"},
       "qo: repin in a terminal, or pass --yes after you compared the anchor\n"},
  };
  // Refused repins leave the stored state as it was, byte for byte.
  const std::string stored = ReadFile(EntryFile());
  for (const auto& [extra, err] : refusals) {
    std::vector<std::string> args = {"trust", "anchor", "--repin", "--org", "acme1"};
    args.insert(args.end(), extra.begin(), extra.end());
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(ReadFile(EntryFile()), stored) << err;
  }
  // The words as a person may type them.
  std::string typed = served[0] + "-" + served[1] + "-" + served[2] + "," + served[3] + " " +
                      served[4] + " " + served[5];
  // The words are joined with hyphens, a comma and spaces and put in capitals, and they must still
  // match. The cast to unsigned char is needed because toupper is undefined for negative values of
  // char.
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  QoResult repinned = Dev({"trust", "anchor", "--repin", "--yes", "--expect", typed, "--org", "acme1"});
  ASSERT_EQ(repinned.code, 0) << repinned.err;
  // A repin pins the anchor and stops there. The device has to ask for verification again, as the
  // message says.
  EXPECT_THAT(repinned.out, HasSubstr("qo pinned the anchor " + words +
                                      ". Run qo trust request --org acme1 to verify this device "
                                      "again.\n"));
}

}  // namespace
}  // namespace qo::testing

namespace qo::testing {
namespace {

TEST_F(TrustTest, TheDaemonsProcedureFromOutside) {
  // TrustStatusRequest {selector {env: "local"}}, sent by curl on the
  // daemon's socket, the answer decoded by protoc.
  const std::string in = home_.Join("trust.in");
  {
    // The inner block closes the stream, which writes the bytes to disk before curl reads the
    // file.
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    // The length is given because the bytes are data and not text: four bytes of framing and the
    // five letters make nine.
    f << std::string("\x0a\x07\x12\x05local", 9);
  }
  const std::string out = home_.Join("trust.out");
  QoResult curl = RunArgv(
      AsQoUser({"/usr/bin/curl", "-sS", "--unix-socket", home_.Join(".local/state/qo/run/qo.sock"),
                "-H", "Content-Type: application/proto", "-H", "Connect-Protocol-Version: 1",
                "--data-binary", "@" + in, "-o", out,
                "http://qo-daemon/dadovizorevorire.qodaemon.v1.DaemonService/TrustStatus"}),
      {});
  ASSERT_EQ(curl.code, 0) << curl.err;
  // protoc decodes the answer from the schema in the source tree, so the check does not depend on
  // the command's own client code.
  QoResult decoded = RunArgv({"/bin/sh", "-c",
                              "/usr/bin/protoc -I" + std::string(QO_SOURCE_DIR) +
                                  "/proto --decode dadovizorevorire.qodaemon.v1.TrustStatusResponse "
                                  "dadovizorevorire/qodaemon/v1/daemon_service.proto < " + out},
                             {});
  ASSERT_EQ(decoded.code, 0) << decoded.err;
  size_t words = 0;
  // Counts the words fields that stand exactly two spaces deep, which are the device's. Fields
  // nested deeper have more spaces after the newline and do not match. The search goes on at + 1
  // so that it does not find the same place again.
  for (size_t at = decoded.out.find("\n  words: "); at != std::string::npos;
       at = decoded.out.find("\n  words: ", at + 1)) {
    ++words;
  }
  EXPECT_EQ(words, 6u) << decoded.out;
  EXPECT_THAT(decoded.out, HasSubstr("store: \"software key\""));
  size_t acme = decoded.out.find("org_qor: \"qor:test:org:acme1\"");
  size_t beta = decoded.out.find("org_qor: \"qor:test:org:beta2\"");
  ASSERT_NE(acme, std::string::npos) << decoded.out;
  ASSERT_NE(beta, std::string::npos) << decoded.out;
  // Acme comes before Beta, the same order that the status text and its JSON form use.
  EXPECT_LT(acme, beta);
}

}  // namespace
}  // namespace qo::testing

namespace qo::testing {
namespace {

const std::string kBeta = "qor:test:org:beta2";

// The sign-in (in SetUp, standard input not a terminal) registers the
// device where org trust is and names the command that asks for a
// verification; a status registers nothing.
TEST_F(TrustTest, ASignInOutsideATerminalRegistersOnlyWhereOrgTrustIs) {
  // Looks for the org's id, in hex, inside each logged request body. This works because protobuf
  // stores a string as its plain bytes in one piece.
  auto registered_in = [this](const std::string& org) {
    int n = 0;
    for (const json& c : CallsOf("RegisterDevice")) {
      n += c["body_hex"].get<std::string>().find(HexEncode(org)) != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(registered_in(kAcme), 1);
  EXPECT_EQ(registered_in(kBeta), 0);
  EXPECT_THAT(login_.err, HasSubstr("Beta has no org trust yet.\n"));
  EXPECT_THAT(login_.err,
              HasSubstr("Run qo trust request --org acme1 to verify this device in Acme.\n"));
  EXPECT_THAT(login_.out, ::testing::Not(HasSubstr("org trust")));

  // The status exits with 1 because the device is not verified, not because the call failed. The
  // number of registrations before and after shows that looking at the status changes nothing at
  // the service.
  const size_t before = CallsOf("RegisterDevice").size();
  QoResult status = Dev({"trust", "status"});
  EXPECT_EQ(status.code, 1) << status.err;
  EXPECT_EQ(CallsOf("RegisterDevice").size(), before);
}

// A GetAnchor that never answers is cut off by the call's own deadline; the
// other org is read as usual.
TEST_F(TrustTest, AHungAnchorCallEndsAtItsDeadline) {
  // The fake holds the answer back for 120 s, far longer than the call's own limit, so the client
  // has to be the one that gives up.
  fake_.Control("POST", "/orgtrust/hang",
                {{"procedure", "GetAnchor"}, {"org", kAcme}, {"ms", 120000}});
  QoResult status = Dev({"trust", "status"});
  EXPECT_EQ(status.code, 1) << status.err;
  EXPECT_THAT(status.out, HasSubstr("Acme\n  This device   Unknown. reading the org's anchor: "
                                    "deadline_exceeded: context deadline exceeded\nBeta\n  No "
                                    "org trust yet.\n"));
  std::vector<json> hung;
  for (const json& c : CallsOf("GetAnchor")) {
    if (c["hung"].get<bool>()) hung.push_back(c);
  }
  ASSERT_EQ(hung.size(), 1u);
  // The timeout that the client sent with its call, logged as text. It may be a little under 30000
  // ms, since some of the time has gone by when it is sent, but the lower bound of 29000 makes
  // sure that it is the 30 s limit and not a shorter one.
  const int ms = std::stoi(hung[0]["timeout_ms"].get<std::string>());
  EXPECT_LE(ms, 30000);
  EXPECT_GT(ms, 29000);
}

// A pinned org whose anchor is no longer served, or served broken: without
// the org trust key the org cannot be read; with it the entry is cut back
// to its pin.
TEST_F(TrustTest, AnAnchorNoLongerServed) {
  QoResult request = Dev({"trust", "request", "--org", "acme1", "--no-wait"});
  ASSERT_EQ(request.code, 75) << request.err;  // pins the served anchor
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"none", "Unknown. the server served no anchor for org acme1"},
      {"invalid",
       "Unknown. the server served no valid anchor for org acme1: orgtrust: invalid anchor: "
       "keyset is not the P-256, Ed25519 and ML-DSA-44 signing trio: 2 keys"},
  };
  // While the device has a request open but no key, a missing or broken anchor gives "Unknown" and
  // exit code 1, and the stored request must survive it. Each round restores the anchor at its
  // end, so that the next mode and the answer below start from a good one.
  for (const auto& [mode, words] : cases) {
    fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", mode}});
    QoResult status = Dev({"trust", "status"});
    EXPECT_EQ(status.code, 1) << mode << ": " << status.err;
    EXPECT_THAT(status.out, HasSubstr("Acme\n  This device   " + words + "\n")) << mode;
    EXPECT_THAT(status.out, HasSubstr("Beta\n  No org trust yet.\n")) << mode;
    EXPECT_TRUE(Entry()[kAcme].contains("request")) << mode;
    fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "restore"}});
  }

  // The pending request answered: the status takes the key up.
  fake_.Control("POST", "/orgtrust/answer", {{"seal", "ok"}});
  QoResult verified = Dev({"trust", "status"});
  ASSERT_EQ(verified.code, 0) << verified.err;
  // The rest of the test is about a device that holds the key, so it stops here if the status did
  // not take the key up.
  ASSERT_TRUE(Entry()[kAcme].contains("key"));
  const nlohmann::ordered_json pinned = Entry()[kAcme];

  fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "none"}});
  QoResult cut = Dev({"trust", "status"});
  // The same missing anchor now means something else: with the key in the store, the status says
  // that the org has no org trust and exits with 0.
  EXPECT_EQ(cut.code, 0) << cut.err;
  EXPECT_THAT(cut.out, HasSubstr("Acme\n  No org trust yet.\n"));
  const nlohmann::ordered_json after = Entry()[kAcme];
  std::vector<std::string> members;
  for (const auto& [k, v] : after.items()) members.push_back(k);
  // The key, the identity sum and the date are dropped, while the pin stays as it was. An anchor
  // served later can therefore still be compared with the one this device first saw.
  EXPECT_THAT(members, ::testing::ElementsAre("anchor", "pinned_at"));
  EXPECT_EQ(after["anchor"], pinned["anchor"]);
  EXPECT_EQ(after["pinned_at"], pinned["pinned_at"]);
}

// Ctrl-C while the request waits stops following it only: the request stays
// open at the service and stored, and the next run takes it up again.
TEST_F(TrustTest, AnInterruptedRequestStaysOpenAndIsReused) {
  // Needs a real terminal, because it is the terminal that turns the typed control character into
  // an interrupt. TERM=dumb keeps the screen text plain enough to compare.
  std::unique_ptr<PtyRun> run = PtyRun::Develop(
      {"trust", "request", "--org", "acme1"},
      {{"HOME", home_.path()}, {"USER", "alice"}, {"TZ", "UTC"}, {"TERM", "dumb"}});
  // The key is typed after this line has appeared, so the request exists at the service by then
  // and the interrupt hits the waiting and not the creation.
  ASSERT_TRUE(run->WaitFor("Waiting for the verification. Ctrl-C stops waiting, and the "
                           "request stays open.\n"))
      << run->Screen();
  run->Type("\x03");  // Ctrl-C: the terminal interrupts the command
  EXPECT_NE(run->Wait(), 0) << run->Screen();
  EXPECT_THAT(run->Screen(), ::testing::Not(HasSubstr("verified in")));

  json state = State();
  ASSERT_EQ(state["requests"].size(), 1u);
  const json& open = state["requests"][0];
  EXPECT_EQ(open["state"], "pending");
  // The id in the store equals the one at the service, which is what lets the next run find the
  // open request. One create in total confirms it.
  EXPECT_EQ(Entry()[kAcme]["request"]["id"], open["id"]);

  QoResult again = Dev({"trust", "request", "--org", "acme1", "--no-wait"});
  ASSERT_EQ(again.code, 75) << again.err;
  EXPECT_EQ(Creates(), 1);
  EXPECT_THAT(again.out, HasSubstr("/orgs/acme1/verify/" + open["token"].get<std::string>() + "\n"));
}

}  // namespace
}  // namespace qo::testing

namespace qo::testing {
namespace {

// A repin at a terminal asks until the answer is yes or no ("YES " counts,
// "y" asks again); the end of the input ends the question with an empty line.
TEST_F(TrustTest, ARepinAtATerminalAsksUntilYesOrNo) {
  QoResult request = Dev({"trust", "request", "--org", "acme1", "--no-wait"});
  ASSERT_EQ(request.code, 75) << request.err;  // pins the served anchor
  json rotated = fake_.Control("POST", "/orgtrust/anchor", {{"org", kAcme}, {"mode", "rotate"}});
  std::string words;
  for (const std::string& w : rotated["anchor_words"].get<std::vector<std::string>>()) {
    words += (words.empty() ? "" : " ") + w;
  }
  const std::map<std::string, std::string> env = {
      {"HOME", home_.path()}, {"USER", "alice"}, {"TZ", "UTC"}, {"TERM", "dumb"}};
  const std::string kQuestion = "Pin the new anchor? Type yes or no: ";
  // Taken after the rotation and before any repin. The two refused cases are compared with it byte
  // for byte.
  const std::string stored = ReadFile(EntryFile());
  struct Case {
    std::vector<std::string> typed;  // lines; an empty one types the end of input
    int code;
    std::string after;  // what the screen shows after the last question
  };
  // The refusals come before the accepted case, because a repin changes the store and would make
  // the comparison with stored meaningless for a case after it.
  const std::vector<Case> cases = {
      {{""}, 1, "\nqo: no answer came\n"},
      {{"no"}, 1, "qo kept the pinned anchor.\n"},
      {{"y", "YES "}, 0,
       "qo pinned the anchor " + words +
           ". Run qo trust request --org acme1 to verify this device again.\n"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<PtyRun> run =
        PtyRun::Develop({"trust", "anchor", "--repin", "--org", "acme1"}, env);
    for (const std::string& line : c.typed) {
      // Waits for the question before typing each line, so "YES " is sent as the answer to the
      // second question that "y" brought about.
      ASSERT_TRUE(run->WaitFor(kQuestion)) << run->Screen();
      if (line.empty()) {
        run->TypeEndOfInput();
      } else {
        run->Type(line);
      }
    }
    EXPECT_EQ(run->Wait(), c.code) << run->Screen();
    const std::string screen = run->Screen();
    EXPECT_THAT(screen, HasSubstr("  Served    " + words + "\n"));
    EXPECT_THAT(screen, HasSubstr("Compare the served anchor with the org trust page in the web app.\n"));
    // Takes the last question on the screen, since a repeated one leaves earlier copies, and
    // compares all that follows it, so an extra line there would fail.
    const size_t last = screen.rfind(kQuestion);
    ASSERT_NE(last, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(last + kQuestion.size()), c.after) << screen;
    if (c.code != 0) EXPECT_EQ(ReadFile(EntryFile()), stored) << screen;
  }
  nlohmann::ordered_json pinned = Entry()[kAcme];
  std::vector<std::string> members;
  for (const auto& [k, v] : pinned.items()) members.push_back(k);
  // The request made at the start is gone as well: a repin leaves the new anchor and its time and
  // nothing that belonged to the old one.
  EXPECT_THAT(members, ::testing::ElementsAre("anchor", "pinned_at"));
  EXPECT_EQ(pinned["anchor"], rotated["anchor_b64"]);
}

}  // namespace
}  // namespace qo::testing
