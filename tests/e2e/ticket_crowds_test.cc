// Tickets under crowds and damage, end to end against the local fake of the
// service: many watchers of one ticket each get its end, a cancel that
// worked says so while watchers wait, and a damaged ticket record is left
// aside while the daemon serves the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "fakeservice/support/fake_service.h"
#include "support/background_run.h"
#include "support/qo_run.h"
#include "support/signed_in.h"
#include "support/store_entry.h"
#include "tickets/ticket_id.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kDB =
    R"({"password":"correct horse battery staple","user":"app"})";

// Seals `plain` as the entry `name` with the store's state key.
constexpr const char* kSealEntry = R"(
import os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = open(sys.argv[1], 'rb').read()
nonce = os.urandom(12)
sealed = AESGCM(key).encrypt(nonce, sys.argv[3].encode(), sys.argv[4].encode())
open(sys.argv[2], 'wb').write(b'qos1' + nonce + sealed)
)";

std::string ReadBytes(const std::string& path) { return ReadFile(path); }

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

class TicketCrowdsTest : public SignedInTest {
 protected:
  void SetUp() override {
    SignedInTest::SetUp();
    fake_.Control("POST", "/poll", {{"hold_ms", 2000}});
  }
  std::string Pending() {
    QoResult r = Dev({"vault", "secret", "get", std::string(kVault) + "/demo/db",
                      "--no-wait"});
    EXPECT_EQ(r.code, 75) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
  json Ticket(const std::string& id) { return fake_.Control("GET", "/tickets/" + id); }
  // `n` watches of the ticket, started; returns once the daemon holds every
  // one of them (each has printed its wait line, which it does once the
  // daemon subscribed it), so that what the test does next meets them all.
  std::vector<std::unique_ptr<BackgroundRun>> Watches(const std::string& id, size_t n) {
    std::vector<std::unique_ptr<BackgroundRun>> runs;
    for (size_t i = 0; i < n; ++i) {
      runs.push_back(BackgroundRun::Develop(
          {"vault", "ticket", "watch", "--", id},
          {{"HOME", home_.path()}, {"USER", "dev"}, {"QO_STATE_DIR", state_.path()}}));
    }
    for (auto& run : runs) {
      EXPECT_TRUE(run->WaitForErr("waits for approval", std::chrono::seconds(120)))
          << "a watch of " << id << " never waited: " << run->Err();
    }
    return runs;
  }
  static std::vector<QoResult> Results(std::vector<std::unique_ptr<BackgroundRun>>& runs) {
    std::vector<QoResult> out;
    for (auto& run : runs) out.push_back(run->Result());
    return out;
  }
  std::string EntryFile(const std::string& id) {
    Result<std::string> raw = tickets::ParseTicketID(id);
    EXPECT_TRUE(raw) << id;
    return state_.path() + "/secure/tickets/" + HexEncode(raw ? *raw : "") + ".enc";
  }
};

TEST_F(TicketCrowdsTest, TwoWatchersOfADenialBothHearIt) {
  const std::string id = Pending();
  auto runs = Watches(id, 2);
  fake_.Control("POST", "/tickets/" + id + "/deny", {{"reason", "no"}});
  std::vector<QoResult> watched = Results(runs);
  for (const QoResult& w : watched) {
    EXPECT_EQ(w.code, 77) << w.err;
    EXPECT_THAT(w.err, HasSubstr("was denied: no"));
  }
}

TEST_F(TicketCrowdsTest, FiftyWatchersOfAReleaseAllGetTheValue) {
  const std::string id = Pending();
  auto runs = Watches(id, 50);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  std::vector<QoResult> watched = Results(runs);
  for (const QoResult& w : watched) {
    EXPECT_EQ(w.code, 0) << w.err;
    EXPECT_EQ(w.out, std::string(kDB) + "\n");
    EXPECT_THAT(w.err, Not(HasSubstr("warning")));
  }
  EXPECT_LE(Ticket(id)["max_open_long_polls"].get<int>(), 1);
  EXPECT_EQ(Dev({"vault", "ticket", "list"}).out, "qo holds no request.\n");
}

TEST_F(TicketCrowdsTest, ACancelWhileFiftyWatchersWaitSaysItWorked) {
  const std::string id = Pending();
  auto runs = Watches(id, 50);
  QoResult cancel = Dev({"vault", "ticket", "cancel", "--", id});
  std::vector<QoResult> watched = Results(runs);
  EXPECT_EQ(cancel.code, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "Request " + id + " is cancelled.\n");
  for (const QoResult& w : watched) EXPECT_EQ(w.code, 77) << w.err;
  EXPECT_LE(Ticket(id)["max_open_long_polls"].get<int>(), 1);
}

TEST_F(TicketCrowdsTest, ADamagedTicketRecordIsLeftAsideAndTheOtherIsServed) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file, const std::string& other,
                       const std::string& entry)>
        apply;
  };
  const std::string key = state_.path() + "/state.key";
  const Case cases[] = {
      {"truncated to 10 bytes",
       [](const std::string& f, auto&, auto&) { WriteBytes(f, ReadBytes(f).substr(0, 10)); }},
      {"emptied", [](const std::string& f, auto&, auto&) { WriteBytes(f, ""); }},
      {"one bit flipped",
       [](const std::string& f, auto&, auto&) {
         std::string bytes = ReadBytes(f);
         bytes[bytes.size() / 2] ^= 0x01;
         WriteBytes(f, bytes);
       }},
      {"the other record's file",
       [](const std::string& f, const std::string& other, auto&) {
         WriteBytes(f, ReadBytes(other));
       }},
      {"mode 000", [](const std::string& f, auto&, auto&) { ::chmod(f.c_str(), 0); }},
      {"sealed around not json",
       [&key](const std::string& f, auto&, const std::string& entry) {
         (void)Python(kSealEntry, {key, f, "not json", entry});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string healthy = Pending();
    const std::string broken = Pending();
    ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
    const std::string file = EntryFile(broken);
    Result<std::string> raw = tickets::ParseTicketID(broken);
    ASSERT_TRUE(raw);
    c.apply(file, EntryFile(healthy), tickets::EntryName(*raw));
    const std::string bytes = ReadBytes(file);
    const std::string log = home_.Join(".local/state/qo/daemon.log");
    const size_t log_before = ReadFile(log).size();

    QoResult list = Dev({"vault", "ticket", "list"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr(healthy));
    EXPECT_THAT(list.out, Not(HasSubstr(broken)));
    EXPECT_THAT(list.err,
                HasSubstr("qo left aside 1 stored tickets that do not open: " + file));
    QoResult listed_json = Dev({"vault", "ticket", "list", "--output", "json"});
    EXPECT_EQ(listed_json.code, 0) << listed_json.err;
    EXPECT_THAT(listed_json.err, HasSubstr(file));

    fake_.Control("POST", "/tickets/" + healthy + "/approve");
    QoResult watch = Dev({"vault", "ticket", "watch", "--", healthy});
    EXPECT_EQ(watch.code, 0) << watch.err;
    EXPECT_EQ(watch.out, std::string(kDB) + "\n");

    std::string logged = ReadFile(log).substr(log_before);
    EXPECT_EQ(Count(logged, "a stored ticket does not open; qo leaves it aside"), 1)
        << logged;
    EXPECT_THAT(logged, HasSubstr(file));
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(ReadBytes(file), bytes);
    // Out of the next case's way.
    ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace qo::testing
