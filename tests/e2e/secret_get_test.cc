// qo vault secret get and qo vault ticket against the local fake of the
// service, signed in by device code: a release answered at once, a gated
// release approved at the fake and collected, the ends a ticket can have,
// and the printing rules of a released secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kDB =
    R"({"password":"correct horse battery staple","user":"app"})";

class SecretGetTest : public SignedInTest {
 protected:
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  // A gated release left pending; its id.
  std::string Pending() {
    QoResult r = Dev({"vault", "secret", "get", Ref("demo/db"), "--no-wait"});
    EXPECT_EQ(r.code, 75) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
    return r.out.substr(0, r.out.size() - 1);
  }
};

TEST_F(SecretGetTest, AReleaseAnsweredAtOnceIsPrintedAndNothingIsKept) {
  QoResult r = Dev({"vault", "secret", "get", Ref("open/plain"), "--reason", "r"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"value\":\"nothing to hide\"}\n");
  nlohmann::json calls =
      fake_.Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret");
  ASSERT_EQ(calls.size(), 1u);
  nlohmann::json base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["secretId"], "n-plain");
  EXPECT_FALSE(base.contains("revision"));
  EXPECT_EQ(base["options"]["justification"], "r");
  EXPECT_TRUE(calls[0].contains("recipient")) << calls[0];
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(state_.Join("secure/tickets"), ec);
  EXPECT_TRUE(ec || it == std::filesystem::directory_iterator());
}

TEST_F(SecretGetTest, AGatedReleaseWaitsForItsApprovalAndIsCollectedOnce) {
  const std::string id = Pending();
  nlohmann::json call =
      fake_.Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret")[0];
  EXPECT_EQ(call["ticket"], id);

  QoResult list = Dev({"vault", "ticket", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, MatchesRegex("ID +STATE +SUBMITTED +WHAT\n" + id +
                                     " +pending +.+ +release " + Ref("demo/db") + "\n"));
  QoResult json = Dev({"vault", "ticket", "list", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::ordered_json rows = nlohmann::ordered_json::parse(json.out);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "account", "vault_id", "function",
                                            "subject", "state", "submitted",
                                            "flow_id"}));

  QoResult show = Dev({"vault", "ticket", "show", "--", id});
  ASSERT_EQ(show.code, 0) << show.err;
  EXPECT_THAT(show.out,
              MatchesRegex("id         " + id + "\nstate      pending\nwhat       release " +
                           Ref("demo/db") + "\naccount    dev@example.test\n"
                           "submitted  at .+\nflow       flow-1\n"));

  // The approval comes while the daemon's long poll is held (the fake holds
  // one for 20 s by default), and goes out on that poll.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fake_.Control("GET", "/tickets/" + id)["open_long_polls"].get<int>() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon does not follow " << id;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fake_.Control("POST", "/tickets/" + id + "/approve");
  // The daemon's follower records the end; show polls once as well.
  QoResult released = Dev({"vault", "ticket", "show", "--", id});
  ASSERT_EQ(released.code, 0) << released.err;
  EXPECT_THAT(released.out, HasSubstr("state      released\n"));
  EXPECT_EQ(released.err,
            "Run " + TicketLine("vault ticket watch {ticket}", id) + " to collect the result.\n");

  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.out, std::string(kDB) + "\n");
  EXPECT_TRUE(fake_.Control("GET", "/tickets/" + id)["held_at_end"].get<bool>());
  QoResult empty = Dev({"vault", "ticket", "list"});
  EXPECT_EQ(empty.out, "qo holds no request.\n");
  QoResult none = Dev({"vault", "ticket", "list", "--output", "json"});
  EXPECT_EQ(none.out, "[]\n");
}

TEST_F(SecretGetTest, EveryEndOfATicketEndsItsWatch) {
  struct Case {
    std::string action;
    nlohmann::json body;
    int code;
    std::string err;  // with %s for the id
  } cases[] = {
      {"deny", {{"reason", "not today"}}, 77, "qo: request %s was denied: not today\n"},
      {"expire", nlohmann::json::object(), 1,
       "qo: request %s expired before anyone approved it\n"},
      {"release-expire", nlohmann::json::object(), 1,
       "qo: the result of request %s is no longer collectible: it was released "
       "more than a day ago\n"},
      {"fail", {{"reason", "hsm down"}}, 1, "qo: request %s failed: hsm down\n"},
      {"unknown", nlohmann::json::object(), 1,
       "qo: request %s failed: the server sent an outcome this version does not know\n"},
      {"gone", {{"code", "not_found"}, {"message", "purged"}}, 1,
       "qo: request %s failed: the server no longer serves this ticket: purged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string id = Pending();
    fake_.Control("POST", "/tickets/" + id + "/" + c.action, c.body);
    QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
    EXPECT_EQ(watch.code, c.code) << watch.err;
    std::string want = c.err;
    want.replace(want.find("%s"), 2, id);
    EXPECT_THAT(watch.err, HasSubstr(want));
    EXPECT_EQ(watch.out, "");
  }
  // A cancel names its reason to the approvers; a second one is refused.
  const std::string id = Pending();
  QoResult cancel =
      Dev({"vault", "ticket", "cancel", "--reason", "wrong one", "--", id});
  ASSERT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "Request " + id + " is cancelled.\n");
  EXPECT_EQ(fake_.Control("GET", "/tickets/" + id)["cancel_reason"], "wrong one");
  QoResult again = Dev({"vault", "ticket", "cancel", "--", id});
  EXPECT_EQ(again.code, 1);
  EXPECT_THAT(again.err, HasSubstr("ticket " + id + " already ended: cancelled\n"));
  QoResult watch = Dev({"vault", "ticket", "watch", "--", id});
  EXPECT_EQ(watch.code, 77);
  EXPECT_THAT(watch.err, HasSubstr("qo: request " + id + " was cancelled\n"));
}

TEST_F(SecretGetTest, TheValueIsPrintedAsAsked) {
  fake_.Control("POST", "/records",
                {{"path", Ref("demo/db")}, {"gated", false}});
  struct Case {
    std::vector<std::string> flags;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--field", "password"}, 0, "correct horse battery staple\n", ""},
      {{"--field", "nope"}, 1, "",
       "qo: " + Ref("demo/db") + ": the secret has no key \"nope\". It holds "
       "password, user\n"},
      {{"--output", "json"}, 0,
       "{\n  \"value\": {\n    \"password\": \"correct horse battery staple\",\n"
       "    \"user\": \"app\"\n  }\n}\n", ""},
      {{"--field", "user", "--output", "json"}, 0, "{\n  \"value\": \"app\"\n}\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0] + " " + c.flags[1]);
    std::vector<std::string> args{"vault", "secret", "get", Ref("demo/db")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    QoResult r = Dev(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const std::string file = home_.Join("db.json");
  QoResult out = Dev({"vault", "secret", "get", Ref("demo/db"), "--out", file});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, "Wrote the secret to " + file + ".\n");
  EXPECT_EQ(ReadFile(file), kDB);
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // A field asked for a private file goes to the file as its text, even
  // under --output json: never to the terminal.
  const std::string field = home_.Join("f");
  QoResult to_file = Dev({"vault", "secret", "get", Ref("open/plain"), "--field", "value",
                          "--out", field, "--output", "json"});
  ASSERT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(to_file.err, "Wrote the secret to " + field + ".\n");
  EXPECT_EQ(ReadFile(field), "nothing to hide");
  ASSERT_EQ(stat(field.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Refused before any request.
  size_t before =
      fake_.Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret").size();
  QoResult folder = Dev({"vault", "secret", "get", Ref("demo")});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err, "qo: " + Ref("demo") + " is a folder, not a secret\n");
  QoResult totp = Dev({"vault", "secret", "get", Ref("demo/otp")});
  EXPECT_EQ(totp.code, 1);
  EXPECT_EQ(totp.err, "qo: " + Ref("demo/otp") + " is a totp record, not a secret\n");
  EXPECT_EQ(fake_.Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret").size(),
            before);
}

TEST_F(SecretGetTest, ATimeoutLeavesTheRequestPendingOrCancelsIt) {
  QoResult left = Dev({"vault", "secret", "get", Ref("demo/db"), "--timeout", "2s"});
  EXPECT_EQ(left.code, 75) << left.err;
  EXPECT_THAT(left.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
  QoResult cancelled = Dev({"vault", "secret", "get", Ref("demo/db"), "--timeout",
                            "2s", "--cancel-request-on-timeout"});
  EXPECT_EQ(cancelled.code, 77) << cancelled.err;
  EXPECT_THAT(cancelled.err, MatchesRegex("(.|\n)*Cancelled request [A-Za-z0-9_-]{22}\\.\n(.|\n)*"));
  nlohmann::json cancels = fake_.Calls("/quellora.vaultuse.v1.VaultUseService/Cancel");
  EXPECT_EQ(cancels.size(), 1u);
}

}  // namespace
}  // namespace qo::testing
