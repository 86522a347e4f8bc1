// A request's ticket across the roads qo takes against the local fake of the
// service: approved while the daemon is stopped, a waiting release when the
// daemon stops, the in-process road, a service account's request watched by
// the person's daemon, the cancellations of an account's removal, a request
// that cannot be kept, and many releases at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakeservice/support/fake_service.h"
#include "support/background_run.h"
#include "support/qo_run.h"
#include "support/signed_in.h"

namespace qo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using json = nlohmann::json;

constexpr const char* kVault = "7HdeF3kQm9WxLp2Z";
constexpr const char* kDB =
    R"({"password":"correct horse battery staple","user":"app"})";
constexpr const char* kRelease = "/quellora.vaultuse.v1.VaultUseService/ReleaseSecret";
constexpr const char* kCancel = "/quellora.vaultuse.v1.VaultUseService/Cancel";

// The command that follows a ticket, as qo names it.
std::string WatchCommand(const std::string& id) {
  return TicketLine("vault ticket watch {ticket}", id);
}

class TicketRoadsTest : public SignedInTest {
 protected:
  std::string Ref(const std::string& path) { return std::string(kVault) + "/" + path; }
  // A gated release left pending (`flags` first); its id.
  std::string Pending(std::vector<std::string> flags = {},
                      std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> args = flags;
    for (const char* a : {"vault", "secret", "get"}) args.push_back(a);
    args.push_back(Ref("demo/db"));
    args.push_back("--no-wait");
    QoResult r = Dev(args, extra);
    EXPECT_EQ(r.code, 75) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("[A-Za-z0-9_-]{22}\n"));
    return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
  }
  QoResult Watch(const std::string& id, std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"vault", "ticket", "watch", "--", id});
    return Dev(flags);
  }
  json Ticket(const std::string& id) { return fake_.Control("GET", "/tickets/" + id); }
  // Waits (generously) until the fake holds a long poll of the ticket.
  void AwaitHeldPoll(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Ticket(id)["open_long_polls"].get<int>() < 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "nobody follows " << id;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(TicketRoadsTest, ATicketApprovedWhileTheDaemonIsStoppedIsCollectedAfter) {
  const std::string id = Pending();
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Watch(id);
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.out, std::string(kDB) + "\n");
  EXPECT_EQ(Dev({"vault", "ticket", "list"}).out, "qo holds no request.\n");
}

TEST_F(TicketRoadsTest, AReleaseWaitingWhenTheDaemonStopsNamesTheWatch) {
  QoResult get;
  std::thread waiting([&] { get = Dev({"vault", "secret", "get", Ref("demo/db")}); });
  // The request is at the fake, and the daemon follows it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string id;
  while (id.empty() && std::chrono::steady_clock::now() < until) {
    json calls = fake_.Calls(kRelease);
    if (!calls.empty() && calls[0].contains("ticket")) id = calls[0]["ticket"];
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (id.empty()) {
    // The waiting command must end before the test does.
    (void)Dev({"daemon", "stop"});
    waiting.join();
    FAIL() << "the release never reached the fake: " << get.err;
  }
  AwaitHeldPoll(id);
  QoResult stop = Dev({"daemon", "stop"});
  waiting.join();
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(get.code, 1) << get.err;
  EXPECT_THAT(get.err, HasSubstr("qo: the daemon stopped while the request waited: " +
                                 WatchCommand(id) + " follows it again\n"));

  // The request stays held, and the next daemon follows it again.
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Watch(id);
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.out, std::string(kDB) + "\n");
}

TEST_F(TicketRoadsTest, ARequestLeftByTheInProcessRoadIsCollectedByTheNextOne) {
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  const std::string id = Pending({"--standalone"});
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult watch = Watch(id, {"--standalone"});
  ASSERT_EQ(watch.code, 0) << watch.err;
  EXPECT_EQ(watch.out, std::string(kDB) + "\n");
}

TEST_F(TicketRoadsTest, AServiceAccountsRequestIsNotTheDaemonsToWatch) {
  constexpr const char* kQor = "qor_sa_2";
  fake_.Control("POST", "/serviceaccounts/bindings", {{"qor", kQor}, {"subject", "repo:o/r"}});
  const std::string token = fake_.Control("POST", "/ci/token", {{"sub", "repo:o/r"}})["token"];
  const std::string token_file = home_.Join("provider-token");
  QoResult put = RunArgv(
      AsQoUser({"/bin/sh", "-c", "printf '%s\\n' \"$0\" > \"$1\"", token, token_file}),
      {{"HOME", home_.path()}});
  ASSERT_EQ(put.code, 0) << put.err;
  // The service account runs in process, so the person's daemon must not
  // hold the state meanwhile.
  ASSERT_EQ(Dev({"daemon", "stop"}).code, 0);
  const std::string id = Pending({}, {{"QO_SERVICE_ACCOUNT", kQor},
                                      {"QO_IDENTITY_PROVIDER", "github-actions"},
                                      {"QO_PROVIDER_TOKEN_FILE", token_file}});
  ASSERT_FALSE(id.empty());
  QoResult watch = Watch(id);
  EXPECT_EQ(watch.code, 1);
  EXPECT_EQ(watch.out, "");
  EXPECT_THAT(watch.err,
              HasSubstr("qo: request " + id + " is of an account that qo does not have here: "
                        "for a service account's request, set QO_SERVICE_ACCOUNT as for the "
                        "request\n"));
}

TEST_F(TicketRoadsTest, SigningOutCancelsTheAccountsRequests) {
  const std::string a = Pending();
  const std::string b = Pending();
  QoResult out = Dev({"auth", "logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("Cancelled requests: " + a + ", " + b + "\n"));
  json cancels = fake_.Calls(kCancel);
  ASSERT_EQ(cancels.size(), 2u);
  for (const json& c : cancels) EXPECT_EQ(c["reason"], "qo removed the account from this device");
  for (const std::string& id : {a, b}) EXPECT_EQ(Ticket(id)["state"], "ended");
  EXPECT_EQ(Dev({"vault", "ticket", "list"}).out, "qo holds no request.\n");
}

TEST_F(TicketRoadsTest, ACancelTheServiceRefusesIsAWarningAndTheAccountStillGoes) {
  const std::string id = Pending();
  fake_.Control("POST", "/fail", {{"path", kCancel}, {"code", "unavailable"}, {"message", "down"}});
  QoResult out = Dev({"auth", "logout"});
  ASSERT_EQ(out.code, 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("warning: ticket " + id + " stays pending on the server: "));
  EXPECT_THAT(out.out, HasSubstr("Signed out of "));
  EXPECT_THAT(out.out, Not(HasSubstr("Cancelled requests")));
  EXPECT_EQ(Ticket(id)["state"], "pending");
  EXPECT_EQ(Dev({"auth", "list"}).err, "No account is signed in. Run qo auth login to sign in.\n");
}

TEST_F(TicketRoadsTest, ARequestThatCannotBeKeptIsTakenBackFromTheApprovers) {
  // The ticket folder of the store is a plain file: no record can be saved.
  const std::string tickets = state_.Join("secure/tickets");
  QoResult blocked = RunArgv(
      AsQoUser({"/bin/sh", "-c", "rm -rf \"$0\" && printf x > \"$0\"", tickets}), {});
  ASSERT_EQ(blocked.code, 0) << blocked.err;
  QoResult get = Dev({"vault", "secret", "get", Ref("demo/db"), "--no-wait"});
  EXPECT_EQ(get.code, 1) << get.err;
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, "qo: creating " + tickets + ": mkdir " + tickets + ": not a directory\n");
  json calls = fake_.Calls(kRelease);
  ASSERT_EQ(calls.size(), 1u);
  json cancels = fake_.Calls(kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["reason"], "qo could not keep the request on this device");
  EXPECT_EQ(Ticket(calls[0]["ticket"])["state"], "ended");
}

TEST_F(TicketRoadsTest, AWatchStoppedByAnInterruptLeavesTheTicketFollowed) {
  const std::string id = Pending();
  // The watch waits until the interrupt comes; the interrupt is sent once
  // it waits, however long a loaded machine takes to get it there.
  auto run = BackgroundRun::Develop(
      {"vault", "ticket", "watch", "--", id},
      {{"HOME", home_.path()}, {"USER", "dev"}, {"QO_STATE_DIR", state_.path()}});
  ASSERT_TRUE(run->WaitForErr("waits for approval", std::chrono::seconds(120)))
      << run->Err();
  run->Signal(SIGINT);
  QoResult watch = run->Result();
  // It stops waiting and names the request, which stays pending.
  EXPECT_EQ(watch.code, 75) << watch.err;
  EXPECT_EQ(watch.out, id + "\n");
  EXPECT_THAT(watch.err, HasSubstr("qo stopped waiting: qo got the signal interrupt.\n"));
  // The daemon still follows the ticket, and collects its approval.
  AwaitHeldPoll(id);
  fake_.Control("POST", "/tickets/" + id + "/approve");
  QoResult again = Watch(id);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, std::string(kDB) + "\n");
  EXPECT_TRUE(Ticket(id)["held_at_end"].get<bool>());
}

TEST_F(TicketRoadsTest, ManyReleasesAtOnceEachGetTheirOwnTicketAndKeys) {
  constexpr int kReleases = 32;
  std::vector<QoResult> results(kReleases);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReleases; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Dev({"vault", "secret", "get", Ref("demo/db"), "--no-wait"});
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> ids;
  for (const QoResult& r : results) {
    EXPECT_EQ(r.code, 75) << r.err;
    ids.insert(r.out.substr(0, r.out.find('\n')));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kReleases));
  json calls = fake_.Calls(kRelease);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kReleases));
  std::set<std::string> tickets, keys;
  for (const json& c : calls) {
    tickets.insert(c["ticket"].get<std::string>());
    keys.insert(c["recipient"]["key_id"].get<std::string>());
  }
  EXPECT_EQ(tickets, ids);
  EXPECT_EQ(keys.size(), static_cast<size_t>(kReleases));
  // Every ticket is followed by one long poll at a time.
  for (const std::string& id : ids) {
    AwaitHeldPoll(id);
    EXPECT_EQ(Ticket(id)["max_open_long_polls"], 1) << id;
  }
}

}  // namespace
}  // namespace qo::testing
