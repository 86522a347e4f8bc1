// qo auth login, list, switch and logout against the local fake of the
// service, with the protected store checked by outside tools (python3
// cryptography, openssl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/fake_signin.h"
#include "support/qo_run.h"
#include "support/store_entry.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The RFC 7638 thumbprint of a PKIX P-256 key given in base64.
constexpr const char* kThumbprint = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.serialization import load_der_public_key
key = load_der_public_key(base64.b64decode(sys.argv[1])).public_numbers()
b64 = lambda n: base64.urlsafe_b64encode(n.to_bytes(32, 'big')).rstrip(b'=').decode()
jwk = json.dumps({'crv': 'P-256', 'kty': 'EC', 'x': b64(key.x), 'y': b64(key.y)},
                 separators=(',', ':'), sort_keys=True)
print(base64.urlsafe_b64encode(hashlib.sha256(jwk.encode()).digest()).rstrip(b'=').decode())
)";

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class AuthSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PrepareFakeSignIn(fake_, [this](std::vector<std::string> args) { return Dev(args); });
  }
  void TearDown() override { (void)Dev({"daemon", "stop"}); }

  QoResult Dev(std::vector<std::string> args,
               std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"HOME", home_.path()},
                                              {"USER", "dev"},
                                              {"QO_STATE_DIR", state_.path()}};
    env.insert(extra.begin(), extra.end());
    return RunQoDevelop(args, env);
  }

  std::string AccountID(const std::string& sub) { return StoreAccountID(fake_.url(), sub); }
  std::string EntryFile(const std::string& name) {
    return state_.Join("secure/" + name + ".enc");
  }
  nlohmann::json Entry(const std::string& name) {
    return nlohmann::json::parse(OpenStoreEntry(state_.path(), name).dump(), nullptr, false);
  }
  // The key thumbprints the fake saw in the proofs of a path.
  std::vector<std::string> Thumbprints(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& call : fake_.Calls(path)) {
      if (call.contains("jkt") && call["jkt"].is_string()) out.push_back(call["jkt"]);
    }
    return out;
  }

  FakeService fake_;
  TempDir home_;
  TempDir state_;
};

TEST_F(AuthSignInTest, DeviceCodeSignInStoresTheAccountAndItsKey) {
  QoResult login = Dev({"auth", "login", "--device-code", "--env", "local"});
  ASSERT_EQ(login.code, 0) << login.err;
  EXPECT_EQ(login.out, "Signed in to local as dev@example.test.\n");
  EXPECT_THAT(login.err, MatchesRegex("(.|\n)*To sign in, open " + fake_.url() +
                                      "/device and enter the code [A-Z0-9]+\\.\n(.|\n)*"));
  size_t first = login.err.find("To sign in");
  EXPECT_EQ(login.err.find("To sign in", first + 1), std::string::npos) << login.err;

  // The store: the record under its id, readable with the state key.
  const std::string id = AccountID("usr_dev");
  nlohmann::json record = Entry("accounts/" + id);
  ASSERT_TRUE(record.is_object()) << record;
  // The keys come in the record's own order.
  std::string raw = OpenStoreEntry(state_.path(), "accounts/" + id).dump();
  size_t at = 0;
  for (const char* key : {"id", "env", "name", "email", "user_id", "user_qor",
                          "server_url", "session", "session_expires", "refresh",
                          "refresh_expires", "dpop_key", "dpop_store", "dpop_public",
                          "dpop_fallback", "linked_at"}) {
    size_t found = raw.find("\"" + std::string(key) + "\":");
    ASSERT_NE(found, std::string::npos) << key << " in " << raw.substr(0, 40);
    EXPECT_GT(found + 1, at) << key;
    at = found + 1;
  }
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["env"], "local");
  EXPECT_EQ(record["name"], "dev@example.test");
  EXPECT_EQ(record["email"], "dev@example.test");
  EXPECT_EQ(record["user_id"], "usr_dev");
  EXPECT_EQ(record["user_qor"], "qor:d:usr:u1");
  EXPECT_EQ(record["server_url"], fake_.url());
  EXPECT_EQ(record["dpop_store"], "software key");
  EXPECT_EQ(record["dpop_fallback"], "qo has no TPM key store on Linux");
  EXPECT_THAT(record["session"].get<std::string>(), HasSubstr("qosess_"));
  EXPECT_THAT(record["refresh"].get<std::string>(), HasSubstr("qorefresh_"));

  // openssl reads the public key, and its thumbprint is the one the fake
  // saw in the sign-in's proofs.
  std::ofstream(home_.Join("dpop.b64")) << record["dpop_public"].get<std::string>();
  QoResult pkey = RunArgv({"/bin/sh", "-c",
                           "base64 -d " + home_.Join("dpop.b64") +
                               " | openssl pkey -pubin -inform DER -noout -text"},
                          {});
  ASSERT_EQ(pkey.code, 0) << pkey.err;
  EXPECT_THAT(pkey.out, HasSubstr("prime256v1"));
  std::string jkt = Trimmed(Python(kThumbprint, {record["dpop_public"]}));
  EXPECT_THAT(Thumbprints("/authn/device/token"), ::testing::Contains(jkt));

  // The device identity of an account in "local" may live in software.
  nlohmann::json identity = Entry("identity/" + id);
  EXPECT_EQ(identity["identity"]["adapter"], "software key") << identity;

  nlohmann::json def = Entry("settings/default-account.local");
  EXPECT_EQ(def, nlohmann::json({{"id", id}}));

  // The listing.
  QoResult list = Dev({"auth", "list", "--output", "json"});
  ASSERT_EQ(list.code, 0) << list.err;
  nlohmann::json accounts = nlohmann::json::parse(list.out);
  ASSERT_EQ(accounts.size(), 1u) << list.out;
  EXPECT_EQ(accounts[0]["env"], "local");
  EXPECT_EQ(accounts[0]["name"], "dev@example.test");
  EXPECT_EQ(accounts[0]["server"], fake_.url());
  EXPECT_EQ(accounts[0]["user_id"], "usr_dev");
  EXPECT_EQ(accounts[0]["session_ended"], false);
  EXPECT_EQ(accounts[0]["default"], true);
  EXPECT_EQ(accounts[0]["sign_in_key"], "software key");
  EXPECT_EQ(accounts[0]["sign_in_key_fallback"], "qo has no TPM key store on Linux");
  EXPECT_FALSE(accounts[0].contains("device_key_error")) << list.out;

  QoResult text = Dev({"auth", "list"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, MatchesRegex("   ENV    ACCOUNT +SERVER +SESSION\n"
                                     "\\*  local  dev@example\\.test  [^ ]+  session until .*\n"));
  EXPECT_EQ(text.err, "* marks the default account of each environment.\n");
}

TEST_F(AuthSignInTest, SignInRulesSwitchAndLogout) {
  ASSERT_EQ(Dev({"auth", "login", "--device-code"}).code, 0);
  const std::string id = AccountID("usr_dev");
  nlohmann::json first = Entry("accounts/" + id);
  std::string first_bytes = ReadFile(EntryFile("accounts/" + id));

  // Another name for the linked account: refused, nothing written.
  QoResult renamed = Dev({"auth", "login", "--device-code", "--name", "work"});
  EXPECT_EQ(renamed.code, 1);
  EXPECT_THAT(renamed.err,
              HasSubstr("qo: this account is already linked as dev@example.test\n"));
  EXPECT_EQ(ReadFile(EntryFile("accounts/" + id)), first_bytes);

  // Again without a name: the name and linked_at stay, the key is new and
  // the old refresh token was revoked.
  size_t revokes = fake_.Calls("/authn/refresh/revoke").size();
  QoResult again = Dev({"auth", "login", "--device-code"});
  ASSERT_EQ(again.code, 0) << again.err;
  nlohmann::json second = Entry("accounts/" + id);
  EXPECT_EQ(second["name"], first["name"]);
  EXPECT_EQ(second["linked_at"], first["linked_at"]);
  EXPECT_NE(second["dpop_public"], first["dpop_public"]);
  EXPECT_NE(second["refresh"], first["refresh"]);
  nlohmann::json revoked = fake_.Calls("/authn/refresh/revoke");
  ASSERT_EQ(revoked.size(), revokes + 1);
  EXPECT_EQ(revoked.back()["form"]["refresh_token"], first["refresh"]) << revoked.back();

  // A second user whose e-mail names the same account name.
  fake_.Control("POST", "/auth/user",
                {{"sub", "usr_other"}, {"email", "dev@example.test"}, {"user_qor", "qor:d:usr:u2"}});
  QoResult taken = Dev({"auth", "login", "--device-code"});
  EXPECT_EQ(taken.code, 1);
  EXPECT_THAT(taken.err, HasSubstr("qo: another account in local is named "
                                   "dev@example.test: sign in again with --name\n"));
  QoResult other = Dev({"auth", "login", "--device-code", "--name", "ops"});
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_EQ(other.out, "Signed in to local as ops.\n");
  // Only the first account of an environment became its default.
  EXPECT_EQ(Entry("settings/default-account.local"), nlohmann::json({{"id", id}}));

  QoResult sw = Dev({"auth", "switch", "ops"});
  ASSERT_EQ(sw.code, 0) << sw.err;
  EXPECT_EQ(sw.out, "The default account in local is ops.\n");

  // Logout of the default (ops): the one other account becomes the default.
  revokes = fake_.Calls("/authn/refresh/revoke").size();
  QoResult out = Dev({"auth", "logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out of ops in local.\n");
  EXPECT_EQ(fake_.Calls("/authn/refresh/revoke").size(), revokes + 1);
  const std::string other_id = AccountID("usr_other");
  EXPECT_FALSE(std::filesystem::exists(EntryFile("accounts/" + other_id)));
  EXPECT_FALSE(std::filesystem::exists(EntryFile("identity/" + other_id)));
  EXPECT_EQ(Entry("settings/default-account.local"), nlohmann::json({{"id", id}}));

  QoResult json = Dev({"auth", "logout", "--output", "json"});
  ASSERT_EQ(json.code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["account"]["name"], "dev@example.test");
  EXPECT_TRUE(doc["cancelled_ticket_ids"].is_null());
  EXPECT_TRUE(doc["dropped_aws_profiles"].is_null());
  EXPECT_TRUE(doc["dropped_azure_profiles"].is_null());
  EXPECT_EQ(doc["undeleted_token_files"], nlohmann::json::array());
  EXPECT_FALSE(std::filesystem::exists(EntryFile("settings/default-account.local")));

  QoResult none = Dev({"auth", "list"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "No account is signed in. Run qo auth login to sign in.\n");
  QoResult empty = Dev({"auth", "list", "--output", "json"});
  EXPECT_EQ(empty.out, "[]\n");

  ASSERT_EQ(Dev({"auth", "login", "--device-code"}).code, 0);
  QoResult all = Dev({"auth", "logout", "--all"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.out,
            "Signed out of dev@example.test in local.\n"
            "Deleted the local state and its key.\n");
  EXPECT_FALSE(std::filesystem::exists(state_.Join("secure")));
  EXPECT_FALSE(std::filesystem::exists(state_.Join("state.key")));

  ASSERT_EQ(Dev({"auth", "login", "--device-code"}).code, 0);
  QoResult all_json = Dev({"auth", "logout", "--all", "--output", "json"});
  ASSERT_EQ(all_json.code, 0) << all_json.err;
  nlohmann::json gone = nlohmann::json::parse(all_json.out);
  EXPECT_TRUE(gone["cancelled_ticket_ids"].is_null()) << all_json.out;
  EXPECT_TRUE(gone["dropped_azure_profiles"].is_null()) << all_json.out;
  ASSERT_EQ(gone["removed_accounts"].size(), 1u) << all_json.out;
  EXPECT_EQ(gone["removed_accounts"][0]["name"], "dev@example.test");
  EXPECT_EQ(gone["undeleted_token_files"], nlohmann::json::array());
  EXPECT_EQ(all_json.out.find("\"cancelled_ticket_ids\""), all_json.out.find('"'));
}


TEST_F(AuthSignInTest, BrowserSignInAndTheCodeFallback) {
  // The browser stand-in follows the authorisation page to qo's listener.
  QoResult browser = Dev({"auth", "login"},
                         {{"BROWSER", QO_SOURCE_DIR "/tests/fakeservice/browser.sh"},
                          {"QO_FAKE_CA", fake_.ca_file()},
                          {"QO_FAKE_PAGE", home_.Join("page.html")}});
  ASSERT_EQ(browser.code, 0) << browser.err;
  EXPECT_EQ(browser.out, "Signed in to local as dev@example.test.\n");
  EXPECT_THAT(browser.err,
              HasSubstr("Finish the sign-in in your browser. If no browser opened, press "
                        "Ctrl-C and run qo auth login --device-code.\n"));
  EXPECT_THAT(browser.err, Not(HasSubstr("To sign in")));
  EXPECT_EQ(fake_.Calls("/authn/cli/par").size(), 1u);

  // A browser that does not open: one note, then a code.
  QoResult fallback = Dev({"auth", "login"}, {{"BROWSER", "/bin/false"}});
  ASSERT_EQ(fallback.code, 0) << fallback.err;
  EXPECT_EQ(fallback.out, "Signed in to local as dev@example.test.\n");
  EXPECT_THAT(fallback.err,
              HasSubstr("The browser did not open (/bin/false ended with exit code 1). Sign "
                        "in with a code instead.\nTo sign in, open " + fake_.url() + "/device"));
}

TEST_F(AuthSignInTest, AnInterruptedSignInLinksNothing) {
  fake_.Control("POST", "/auth/device", {{"interval", 1}, {"approve", false}});
  // Ctrl-C once the code is shown (a shell would start a background qo
  // with the interrupt ignored, so Python drives it).
  constexpr const char* kDrive = R"(
import signal, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
err = ''
while 'To sign in' not in err:
    line = p.stderr.readline()
    if not line:
        break
    err += line
p.send_signal(signal.SIGINT)
out, rest = p.communicate(timeout=60)
sys.stdout.write(err + rest)
print('exit', p.returncode)
)";
  QoResult run = RunArgv(AsQoUser({"/usr/bin/python3", "-c", kDrive, QoDevelopBinary(), "auth",
                                   "login", "--device-code"}),
                         {{"HOME", home_.path()},
                          {"USER", "dev"},
                          {"QO_STATE_DIR", state_.path()}});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("To sign in, open "));
  EXPECT_THAT(run.out, Not(HasSubstr("exit 0\n")));
  EXPECT_THAT(run.out, Not(HasSubstr("Signed in")));

  // The daemon gave the sign-in up with the command: approving it now
  // links no account.
  size_t polls = fake_.Calls("/authn/device/token").size();
  fake_.Control("POST", "/auth/device/approve", {});
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(fake_.Calls("/authn/device/token").size(), polls);
  EXPECT_FALSE(std::filesystem::exists(state_.Join("secure/accounts")) &&
               !std::filesystem::is_empty(state_.Join("secure/accounts")));
}

TEST_F(AuthSignInTest, ARefusedRefreshIsListedAsAnEndedSession) {
  // A session of 2 minutes is due at once, and service tokens are never
  // cached, so every call asks for the session. The refresh token that the
  // record holds after the sign-in (whose trust check may have refreshed
  // already) is ended at the fake before the next proxied call.
  fake_.Control("POST", "/auth/lifetimes", {{"session", 120}, {"service", 100}});
  ASSERT_EQ(Dev({"auth", "login", "--device-code"}).code, 0);
  const std::string id = AccountID("usr_dev");
  fake_.Control("POST", "/auth/expire", {{"token", Entry("accounts/" + id)["refresh"]}});
  // The sign-in's org trust check already called the server, and the daemon
  // keeps that call's service token: a daemon started now has none.
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  ASSERT_EQ(Dev({"daemon", "start"}).code, 0);

  QoResult call = RunArgv(
      AsQoUser({"/usr/bin/curl", "-s", "--unix-socket", home_.Join(".local/state/qo/run/qo.sock"), "-H",
                "Content-Type: application/json", "-H", "QO-Env: local", "--data", "{}",
                "http://qo-daemon/quellora.orgsvc.v1.OrgService/ListOrganizations"}),
      {});
  ASSERT_EQ(call.code, 0) << call.err;
  nlohmann::json error = nlohmann::json::parse(call.out, nullptr, false);
  EXPECT_EQ(error["code"], "unauthenticated") << call.out;
  EXPECT_EQ(error["message"],
            "the server ended the sign-in: run qo auth login --env local to sign in again");

  nlohmann::json record = Entry("accounts/" + id);
  EXPECT_EQ(record["session"], "");
  EXPECT_FALSE(record.contains("refresh")) << record;
  QoResult list = Dev({"auth", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, MatchesRegex("(.|\n)*dev@example\\.test  [^ ]+  session ended [^\n]+ "
                                     "\\(qo auth login\\)\n"));
}

}  // namespace
}  // namespace qo::testing
