// The engine's ticket side against the local fake of the service: releases
// answered at once or gated, their records, following, waiting, collection,
// the ends a ticket can have and the ways a sealed result can be wrong.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "engine/engine.h"
#include "engine/maker.h"
#include "signin/securestore.h"
#include "signin/statekey.h"
#include "engine/support/fake_accounts.h"
#include "engine/support/fixture.h"
#include "fakeservice/support/fake_service.h"
#include "frame/transport.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EngineFixture;
using testing::FakeService;

constexpr std::string_view kVault = "7HdeF3kQm9WxLp2Z";
constexpr std::string_view kDB =
    R"({"password":"correct horse battery staple","user":"app"})";

FakeService& Fake() {
  static FakeService* fake = new FakeService();
  return *fake;
}

// An engine whose accounts reach the fake over a plain sender (the fake's
// bearer check stays off), started on its own life.
struct TicketEngine {
  explicit TicketEngine(std::shared_ptr<Store> store = nullptr)
      : f(Options(std::move(store))) {
    account = f.Linked("local", "dev", "dev@example.test");
    EXPECT_TRUE(f.engine->book().SetDefault(account));
    auto [ctx, cancel] = WithCancel(Context::Background());
    life = ctx;
    end = cancel;
    EXPECT_TRUE(f.engine->Start(life));
  }
  ~TicketEngine() {
    end();
    f.engine->WaitStopped(std::chrono::seconds(10));
  }

  static engine::Options Options(std::shared_ptr<Store> store) {
    engine::Options o = testing::FakeAccountOptions(Fake);
    o.store = std::move(store);
    return o;
  }

  Result<Submitted> Release(std::string_view secret_id,
                            std::string reason = "r") {
    v1::ReleaseSecretRequest req;
    req.set_vault_id(std::string(kVault));
    req.set_secret_id(std::string(secret_id));
    req.set_subject(std::string(kVault) + "/demo/db");
    req.set_reason(std::move(reason));
    req.set_env("local");
    return f.engine->ReleaseSecret(Context::Background(), req);
  }

  EngineFixture f;
  account::Record account;
  Context life;
  CancelFunc end;
};

class TicketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Control("POST", "/reset");
    // These accounts carry no service token: the bearer check stays off.
    Fake().Control("POST", "/auth", {{"check", false}});
    Fake().Control("POST", "/poll", {{"hold_ms", 200}});
  }
};

TEST_F(TicketsTest, AReleaseAnsweredAtOnceLeavesNoRecord) {
  TicketEngine t;
  Result<Submitted> s = t.Release("n-plain");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->result);
  EXPECT_FALSE(s->ticket);
  EXPECT_EQ(s->result->secret(), R"({"value":"nothing to hide"})");
  EXPECT_FALSE(s->result->kept());
  EXPECT_EQ(*t.f.store->List("tickets"), std::vector<std::string>{});
  nlohmann::json calls =
      Fake().Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret");
  ASSERT_EQ(calls.size(), 1u);
  nlohmann::json base = calls[0]["request"]["base"];
  EXPECT_EQ(base["vaultId"], kVault);
  EXPECT_EQ(base["secretId"], "n-plain");
  EXPECT_FALSE(base.contains("revision"));
  EXPECT_EQ(base["options"]["justification"], "r");
  EXPECT_TRUE(base["options"]["envelopeRecipient"].contains("publicKeyset"));
  EXPECT_EQ(calls[0]["recipient"]["kind"], "public_keyset");
}

TEST_F(TicketsTest, AGatedReleaseIsKeptFollowedAndHandedOutToEveryWaiter) {
  TicketEngine t;
  Result<Submitted> s = t.Release("n-db");
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(s->ticket);
  const std::string id = s->ticket->id();
  EXPECT_EQ(s->ticket->state(), "pending");
  EXPECT_EQ(s->ticket->account(), "dev");
  EXPECT_EQ(s->ticket->function(), "quellora.identity/release");
  EXPECT_EQ(s->ticket->flow_id(), "flow-1");

  // The record, under the hex of the service's ticket id, keys in order.
  Result<std::string> raw = tickets::ParseTicketID(id);
  ASSERT_TRUE(raw);
  std::optional<Json> entry = t.f.store->Peek("tickets/" + HexEncode(*raw));
  ASSERT_TRUE(entry);
  std::vector<std::string> keys;
  for (auto it = entry->begin(); it != entry->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "ticket_id", "account_id", "account_name",
                                "vault_id", "function", "subject", "flow_id",
                                "submitted_at", "recipient_key",
                                "recipient_key_id", "state"));
  nlohmann::json call =
      Fake().Calls("/quellora.vaultuse.v1.VaultUseService/ReleaseSecret")[0];
  EXPECT_EQ((*entry)["recipient_key_id"], call["recipient"]["key_id"]);
  EXPECT_EQ(call["ticket"], id);

  // Sixteen waiters, one approval: every one gets the same kept secret.
  constexpr int kWaiters = 16;
  std::vector<Result<v1::TicketResult>> results(kWaiters, Failf("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      results[i] = t.f.engine->Wait(Context::Background(), id);
    });
  }
  while (t.f.engine->WaitersOf(id) < kWaiters) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Fake().Control("POST", "/tickets/" + id + "/approve");
  for (std::thread& th : threads) th.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->secret(), kDB);
    EXPECT_TRUE(r->kept());
  }
  nlohmann::json seen = Fake().Control("GET", "/tickets/" + id);
  EXPECT_EQ(seen["max_open_long_polls"], 1);

  Result<v1::Ticket> shown = t.f.engine->ShowTicket(Context::Background(), id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state(), "released");
  ASSERT_TRUE(t.f.engine->ForgetTicket(id));
  Result<v1::TicketResult> again = t.f.engine->Wait(Context::Background(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), Code::kNotFound);
  EXPECT_THAT(again.error().Text(),
              HasSubstr("qo holds no ticket " + id + ": it ended and was "
                        "collected, or another device submitted it"));
}

TEST_F(TicketsTest, ForgettingAPendingTicketNamesTheCancel) {
  TicketEngine t;
  Result<Submitted> s = t.Release("n-db");
  ASSERT_TRUE(s && s->ticket);
  const std::string id = s->ticket->id();
  Status forgot = t.f.engine->ForgetTicket(id);
  ASSERT_FALSE(forgot);
  EXPECT_EQ(CodeOf(forgot.error()), Code::kFailedPrecondition);
  // An id that begins with "-" follows "--", so that it is not read as a
  // flag.
  const std::string arg = id.starts_with('-') ? "-- " + id : id;
  EXPECT_EQ(forgot.error().RpcMessage(),
            "request " + id + " still waits for approval: qo vault ticket "
            "cancel " + arg + " cancels it");
  Result<v1::Ticket> cancelled =
      t.f.engine->CancelTicket(Context::Background(), id, "wrong one");
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->state(), "cancelled");
  EXPECT_EQ(Fake().Control("GET", "/tickets/" + id)["cancel_reason"], "wrong one");
  Result<v1::Ticket> twice =
      t.f.engine->CancelTicket(Context::Background(), id, "again");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().RpcMessage(), "ticket " + id + " already ended: cancelled");
  nlohmann::json cancels =
      Fake().Calls("/quellora.vaultuse.v1.VaultUseService/Cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["headers"]["connect-timeout-ms"][0].get<std::string>().size() <= 5,
            true);
}

TEST_F(TicketsTest, EveryEndOfATicketReachesItsWaiter) {
  struct Case {
    std::string action;
    nlohmann::json body;
    std::string state, reason;
  } cases[] = {
      {"deny", {{"reason", "not today"}}, "denied", "not today"},
      {"expire", nlohmann::json::object(), "expired", ""},
      {"release-expire", nlohmann::json::object(), "release_expired", ""},
      {"fail", {{"reason", "hsm down"}}, "failed", "hsm down"},
      {"unknown", nlohmann::json::object(), "failed",
       "the server sent an outcome this version does not know"},
      {"gone", {{"code", "not_found"}, {"message", "purged"}}, "failed",
       "the server no longer serves this ticket: purged"},
      {"gone", {{"code", "permission_denied"}}, "failed",
       "the server no longer serves this ticket"},
  };
  TicketEngine t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body.dump());
    Result<Submitted> s = t.Release("n-db");
    ASSERT_TRUE(s && s->ticket);
    const std::string id = s->ticket->id();
    Fake().Control("POST", "/tickets/" + id + "/" + c.action, c.body);
    Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(r->has_ended());
    EXPECT_EQ(r->ended().state(), c.state);
    EXPECT_EQ(r->ended().reason(), c.reason);
    EXPECT_FALSE(r->kept());
    // An end without a value is handed out once.
    EXPECT_EQ(CodeOf(t.f.engine->Wait(Context::Background(), id).error()),
              Code::kNotFound);
  }
}

// Starts `count` waits of the ticket and returns once all are subscribed.
std::vector<std::thread> StartWaits(Engine& engine, const std::string& id,
                                    std::vector<Result<v1::TicketResult>>& out) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i) {
    threads.emplace_back(
        [&engine, &out, id, i] { out[i] = engine.Wait(Context::Background(), id); });
  }
  while (engine.WaitersOf(id) < static_cast<int>(out.size())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return threads;
}

TEST_F(TicketsTest, EveryWaiterOfOneTicketGetsItsEndOnce) {
  struct Case {
    std::string action;
    nlohmann::json body;
    std::string state;  // empty: the kept value
  } cases[] = {
      {"deny", {{"reason", "no"}}, "denied"},
      {"expire", nlohmann::json::object(), "expired"},
      {"approve", nlohmann::json::object(), ""},
  };
  TicketEngine t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Result<Submitted> s = t.Release("n-db");
    ASSERT_TRUE(s && s->ticket);
    const std::string id = s->ticket->id();
    std::vector<Result<v1::TicketResult>> results(12, Failf("not run"));
    std::vector<std::thread> threads = StartWaits(*t.f.engine, id, results);
    Fake().Control("POST", "/tickets/" + id + "/" + c.action, c.body);
    for (std::thread& th : threads) th.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Text();
      if (c.state.empty()) {
        EXPECT_EQ(r->secret(), kDB);
        EXPECT_TRUE(r->kept());
      } else {
        ASSERT_TRUE(r->has_ended());
        EXPECT_EQ(r->ended().state(), c.state);
      }
    }
    // Each waiter forgets the value it wrote: only the first deletes it,
    // and none of the others is told the daemon still holds it.
    if (c.state.empty()) {
      for (size_t i = 0; i < results.size(); ++i) {
        Status forgot = t.f.engine->ForgetTicket(id);
        EXPECT_TRUE(forgot) << forgot.error().Text();
      }
    }
    EXPECT_EQ(*t.f.store->List("tickets"), std::vector<std::string>{});
    // A watch that comes after the end was handed out holds nothing.
    Result<v1::TicketResult> late = t.f.engine->Wait(Context::Background(), id);
    ASSERT_FALSE(late);
    EXPECT_EQ(CodeOf(late.error()), Code::kNotFound);
    EXPECT_EQ(Fake().Control("GET", "/tickets/" + id)["max_open_long_polls"], 1);
  }
  // A forget of a ticket never held stays an error.
  EXPECT_EQ(CodeOf(t.f.engine->ForgetTicket("AAAA").error()), Code::kNotFound);
}

TEST_F(TicketsTest, ACancelWhileWatchesWaitSaysItWorked) {
  TicketEngine t;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Result<Submitted> s = t.Release("n-db");
    ASSERT_TRUE(s && s->ticket);
    const std::string id = s->ticket->id();
    std::vector<Result<v1::TicketResult>> results(6, Failf("not run"));
    std::vector<std::thread> threads = StartWaits(*t.f.engine, id, results);
    Result<v1::Ticket> cancelled =
        t.f.engine->CancelTicket(Context::Background(), id, "not needed");
    for (std::thread& th : threads) th.join();
    ASSERT_TRUE(cancelled) << cancelled.error().Text();
    EXPECT_EQ(cancelled->id(), id);
    EXPECT_EQ(cancelled->state(), "cancelled");
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_TRUE(r->has_ended());
      EXPECT_EQ(r->ended().state(), "cancelled");
    }
    EXPECT_EQ(*t.f.store->List("tickets"), std::vector<std::string>{});
    // Shown afterwards, the ticket is gone as for any collected one.
    EXPECT_EQ(CodeOf(t.f.engine->ShowTicket(Context::Background(), id).error()),
              Code::kNotFound);
  }
}

TEST_F(TicketsTest, TicketIdsUpToTheLongestAreKeptInARealStoreAndLongerOnesRefused) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("qo-ticket-ids-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto raw = std::make_unique<securestore::Store>(
      (dir / "secure").string(),
      std::make_shared<statekey::FileKeeper>((dir / "state.key").string()));
  securestore::Store* store = raw.get();
  TicketEngine t(OverSecureStore(std::move(raw)));
  ASSERT_EQ(tickets::kMaxTicketIDBytes, 114u);
  for (size_t bytes : {size_t{16}, size_t{113}, size_t{114}, size_t{115},
                       size_t{125}, size_t{126}}) {
    SCOPED_TRACE(bytes);
    Fake().Control("POST", "/ticket-ids", {{"bytes", bytes}});
    size_t cancels =
        Fake().Calls("/quellora.vaultuse.v1.VaultUseService/Cancel").size();
    Result<Submitted> s = t.Release("n-db");
    if (bytes <= tickets::kMaxTicketIDBytes) {
      ASSERT_TRUE(s && s->ticket) << (s ? "no ticket" : s.error().Text());
      Result<std::string> id = tickets::ParseTicketID(s->ticket->id());
      ASSERT_TRUE(id) << id.error().Text();
      EXPECT_EQ(id->size(), bytes);
      EXPECT_TRUE(std::filesystem::exists(store->FileOf(tickets::EntryName(*id))));
      Result<v1::Ticket> cancelled =
          t.f.engine->CancelTicket(Context::Background(), s->ticket->id(), "done");
      ASSERT_TRUE(cancelled) << cancelled.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(),
              fmt::format("the server answered with a ticket id of {} bytes, "
                          "more than qo can keep (114)",
                          bytes));
    // Nobody could collect it: it is taken back from the approvers.
    nlohmann::json calls = Fake().Calls("/quellora.vaultuse.v1.VaultUseService/Cancel");
    ASSERT_EQ(calls.size(), cancels + 1);
    EXPECT_EQ(calls.back()["reason"], "qo could not keep the request on this device");
    // And its id is refused where a command gives one.
    EXPECT_EQ(CodeOf(tickets::ParseTicketID(tickets::TicketID(std::string(bytes, 'x')))
                         .error()),
              Code::kInvalidArgument);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(TicketsTest, AResultSealedWronglyIsNotHandedOut) {
  struct Case {
    std::string seal;
    std::string error;  // empty: the value
  } cases[] = {
      {"other-key", "the result is sealed to another keyset"},
      {"clear", "the result is not sealed, and qo asked for a sealed one"},
      {"tamper", "opening the result: "},
      {"no-id", ""},
  };
  TicketEngine t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seal);
    Result<Submitted> s = t.Release("n-db");
    ASSERT_TRUE(s && s->ticket);
    const std::string id = s->ticket->id();
    Fake().Control("POST", "/tickets/" + id + "/approve", {{"seal", c.seal}});
    Result<v1::TicketResult> r = t.f.engine->Wait(Context::Background(), id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->secret(), kDB);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    // The ticket stays listed as released.
    Result<v1::Ticket> shown = t.f.engine->Ticket(id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state(), "released");
  }
}

TEST_F(TicketsTest, ATicketSavedByNobodyIsCancelledOnTheServer) {
  TicketEngine t;
  t.f.store->FailPuts("tickets/", "the disk is full");
  Result<Submitted> s = t.Release("n-db");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("the disk is full"));
  nlohmann::json cancels =
      Fake().Calls("/quellora.vaultuse.v1.VaultUseService/Cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["reason"], "qo could not keep the request on this device");
}

TEST_F(TicketsTest, StoppingTheEngineEndsAWaitAndNamesTheWatch) {
  auto t = std::make_unique<TicketEngine>();
  Result<Submitted> s = t->Release("n-db");
  ASSERT_TRUE(s && s->ticket);
  const std::string id = s->ticket->id();
  Result<v1::TicketResult> r = Failf("not run");
  std::thread waiter([&] { r = t->f.engine->Wait(Context::Background(), id); });
  while (t->f.engine->WaitersOf(id) < 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t->end();
  waiter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::kUnavailable);
  // An id that begins with "-" goes after "--", or it would read as a flag.
  const std::string watch = id[0] == '-' ? "watch -- " + id : "watch " + id;
  EXPECT_EQ(r.error().RpcMessage(),
            "the daemon stopped while the request waited: qo vault ticket " + watch +
                " follows it again");
}


TEST_F(TicketsTest, RemovingAnAccountCancelsItsPendingTickets) {
  TicketEngine t;
  Result<Submitted> a = t.Release("n-db");
  Result<Submitted> b = t.Release("n-db");
  ASSERT_TRUE(a && a->ticket && b && b->ticket);
  Result<v1::RemoveAccountResponse> removed =
      t.f.engine->RemoveAccount(Context::Background(), "dev", "local");
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_THAT(removed->cancelled_ticket_ids(),
              ElementsAre(a->ticket->id(), b->ticket->id()));
  EXPECT_EQ(*t.f.store->List("tickets"), std::vector<std::string>{});
  nlohmann::json cancels =
      Fake().Calls("/quellora.vaultuse.v1.VaultUseService/Cancel");
  ASSERT_EQ(cancels.size(), 2u);
  for (const auto& c : cancels) {
    EXPECT_EQ(c["reason"], "qo removed the account from this device");
  }

  // A cancel the service refuses leaves a warning, and the account goes.
  TicketEngine u;
  Result<Submitted> c = u.Release("n-db");
  ASSERT_TRUE(c && c->ticket);
  Fake().Control("POST", "/fail",
                 {{"path", "/quellora.vaultuse.v1.VaultUseService/Cancel"},
                  {"code", "unavailable"}, {"message", "down"}});
  Result<v1::RemoveAccountResponse> warned =
      u.f.engine->RemoveAccount(Context::Background(), "dev", "local");
  ASSERT_TRUE(warned) << warned.error().Text();
  EXPECT_TRUE(warned->cancelled_ticket_ids().empty());
  ASSERT_GE(warned->warnings_size(), 1);
  EXPECT_THAT(warned->warnings(0),
              HasSubstr("ticket " + c->ticket->id() + " stays pending on the server: "));
}

}  // namespace
}  // namespace qo::engine
