// Damaged account records and a lost state key, end to end against the
// local fake: the healthy accounts are still listed and the damaged file is
// named, and signing out of every account always works, so the remedy that
// the store's own errors name leads somewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "fakeservice/support/fake_service.h"
#include "support/qo_run.h"
#include "support/signed_in.h"
#include "support/store_entry.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Seals `plain` as the entry `name` with the store's state key.
constexpr const char* kSealEntry = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
nonce = os.urandom(12)
sealed = AESGCM(key).encrypt(nonce, sys.argv[3].encode(), sys.argv[4].encode())
open(sys.argv[2], 'wb').write(b'qos1' + nonce + sealed)
)";

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class DamagedAccountsTest : public SignedInTest {
 protected:
  // Links a second person, two@example.test, beside dev@example.test.
  void LinkSecond() {
    fake_.Control("POST", "/auth/user", {{"sub", "usr_two"},
                                         {"email", "two@example.test"},
                                         {"user_qor", "qor:d:usr:u2"}});
    QoResult login = Dev({"auth", "login", "--device-code"});
    ASSERT_EQ(login.code, 0) << login.err;
    fake_.Control("POST", "/auth/user", {{"sub", kDevSubject},
                                         {"email", "dev@example.test"},
                                         {"user_qor", "qor:d:usr:u1"}});
  }
  std::string SecondFile() {
    return state_.Join("secure/accounts/" + StoreAccountID(fake_.url(), "usr_two") + ".enc");
  }
};

TEST_F(DamagedAccountsTest, ADamagedRecordIsNamedAndSigningOutOfAllStillWorks) {
  const std::string key = state_.Join("state.key");
  struct Case {
    std::string name;
    std::function<void(const std::string& file, const std::string& other)> apply;
  };
  const Case cases[] = {
      {"truncated to 10 bytes",
       [](const std::string& f, auto&) { WriteBytes(f, ReadFile(f).substr(0, 10)); }},
      {"emptied", [](const std::string& f, auto&) { WriteBytes(f, ""); }},
      {"one bit flipped",
       [](const std::string& f, auto&) {
         std::string bytes = ReadFile(f);
         bytes[bytes.size() / 2] ^= 0x01;
         WriteBytes(f, bytes);
       }},
      {"the other record's file",
       [](const std::string& f, const std::string& other) { WriteBytes(f, ReadFile(other)); }},
      {"mode 000", [](const std::string& f, auto&) { ::chmod(f.c_str(), 0); }},
      {"sealed around not json",
       [&](const std::string& f, auto&) {
         (void)Python(kSealEntry,
                      {key, f, "not json",
                       "accounts/" + StoreAccountID(fake_.url(), "usr_two")});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSecond();
    ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
    const std::string file = SecondFile();
    c.apply(file, state_.Join("secure/accounts/" +
                              StoreAccountID(fake_.url(), kDevSubject) + ".enc"));

    QoResult list = Dev({"auth", "list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("dev@example.test"));
    EXPECT_THAT(list.out, Not(HasSubstr("two@example.test")));
    EXPECT_THAT(list.err, HasSubstr("qo left aside 1 stored accounts that do not open: " + file));
    QoResult status = Dev({"status", "--output", "json"});
    nlohmann::json doc = nlohmann::json::parse(status.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << status.out << status.err;
    EXPECT_EQ(doc["damaged_entries"], nlohmann::json::array({file}));

    QoResult out = Dev({"auth", "logout", "--all"});
    EXPECT_EQ(out.code, 0) << out.err;
    EXPECT_THAT(out.err, HasSubstr(file));
    EXPECT_FALSE(std::filesystem::exists(state_.Join("secure")));
    EXPECT_FALSE(std::filesystem::exists(key));
    QoResult login = Dev({"auth", "login", "--device-code"});
    ASSERT_EQ(login.code, 0) << login.err;
  }
}

TEST_F(DamagedAccountsTest, ADamagedRecordIsSignedOutByItsIdOrReplacedBySigningInAgain) {
  LinkSecond();
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  const std::string file = SecondFile();
  WriteBytes(file, "");
  // Signing in as the same person again writes a whole new record.
  fake_.Control("POST", "/auth/user", {{"sub", "usr_two"},
                                       {"email", "two@example.test"},
                                       {"user_qor", "qor:d:usr:u2"}});
  QoResult again = Dev({"auth", "login", "--device-code"});
  ASSERT_EQ(again.code, 0) << again.err;
  QoResult list = Dev({"auth", "list"});
  EXPECT_THAT(list.out, HasSubstr("two@example.test"));
  EXPECT_THAT(list.err, Not(HasSubstr("left aside")));

  // Damaged again, it is signed out by the id its file is named by.
  WriteBytes(file, "x");
  const std::string id = StoreAccountID(fake_.url(), "usr_two");
  QoResult logout = Dev({"auth", "logout", id});
  EXPECT_EQ(logout.code, 0) << logout.err;
  EXPECT_THAT(logout.err, HasSubstr("the stored account " + file + " did not open: qo removed it"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_THAT(Dev({"auth", "list"}).out, HasSubstr("dev@example.test"));
}

TEST_F(DamagedAccountsTest, SigningOutOfAllWorksWithTheStateKeyGone) {
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  std::filesystem::remove(state_.Join("state.key"));
  QoResult list = Dev({"auth", "list"});
  EXPECT_NE(list.code, 0);
  EXPECT_THAT(list.err, HasSubstr("run qo auth logout --all to start over"));
  QoResult out = Dev({"auth", "logout", "--all"});
  EXPECT_EQ(out.code, 0) << out.err;
  EXPECT_FALSE(std::filesystem::exists(state_.Join("secure")));
  QoResult login = Dev({"auth", "login", "--device-code"});
  EXPECT_EQ(login.code, 0) << login.err;
}

}  // namespace
}  // namespace qo::testing
