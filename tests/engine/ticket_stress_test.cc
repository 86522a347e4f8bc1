// The engine's ticket side under many threads at once: submissions, waits
// (some given up early), shows, listings, cancellations, forgets and the
// removal of an account, while a stand-in for the service ends the tickets
// its follower polls. Also run under ThreadSanitizer by scripts/tsan; the
// lock checker runs through all of it.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/io.h"
#include "engine/engine.h"
#include "engine/support/fixture.h"
#include "keys/ies/ies.h"
#include "quellora/enclaveservices/threshold/v2/release_result.pb.h"
#include "quellora/vaultuse/v1/cancel.pb.h"
#include "quellora/vaultuse/v1/poll_ticket.pb.h"
#include "quellora/vaultuse/v1/typed_release_secret.pb.h"
#include "tickets/ticket_id.h"

namespace qo::engine {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;
using testing::EngineFixture;

constexpr std::string_view kService = "/quellora.vaultuse.v1.VaultUseService/";

// The vault use service as the engine's ticket code meets it: every
// release becomes a ticket (one in eight is released at once), a long poll
// is held until its ticket ends, a cancel ends it. `End` ends a ticket the
// way approvers, the service or its clean-up would. Each ticket counts the
// long polls held on it at once.
class StubService : public http::RequestSender {
 public:
  struct Ticket {
    std::string value;
    vuv1::EnvelopeRecipient recipient;
    std::optional<vuv1::TicketOutcome> outcome;
    bool gone = false;  // polls answer not_found
    int open_polls = 0;
    int max_open_polls = 0;
    int polls = 0;
  };

  Result<http::Response> Send(const http::Request& request) override {
    std::string_view url = request.url;
    size_t at = url.find(kService);
    if (at == std::string_view::npos) return Refuse("unimplemented", 501);
    std::string_view method = url.substr(at + kService.size());
    if (method == "ReleaseSecret") return Release(request);
    if (method == "PollTicket") return Poll(request);
    if (method == "Cancel") return Cancel(request);
    return Refuse("unimplemented", 501);
  }

  // Ends one pending ticket, picked at random, denied, expired, dropped by
  // the service or approved; false when none is pending.
  bool EndOne(std::mt19937& random) {
    std::lock_guard lock(mu_);
    std::vector<std::string> pending;
    for (const auto& [id, t] : tickets_) {
      if (!t.outcome && !t.gone) pending.push_back(id);
    }
    if (pending.empty()) return false;
    Ticket& t = tickets_[pending[random() % pending.size()]];
    switch (random() % 6) {
      case 0:
        t.outcome.emplace().mutable_status()->mutable_denied()->set_reason("no");
        break;
      case 1:
        t.outcome.emplace().mutable_status()->mutable_expired();
        break;
      case 2:
        t.gone = true;
        break;
      default:
        *t.outcome.emplace().mutable_release_result() = Sealed(t);
        break;
    }
    cv_.notify_all();
    return true;
  }

  // Ends every ticket that still waits (approved).
  void EndAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, t] : tickets_) {
      if (!t.outcome && !t.gone) *t.outcome.emplace().mutable_release_result() = Sealed(t);
    }
    cv_.notify_all();
  }

  std::map<std::string, Ticket> Tickets() {
    std::lock_guard lock(mu_);
    return tickets_;
  }

  // The value a ticket releases.
  static std::string ValueOf(std::string_view ticket_id) {
    return "value of " + std::string(ticket_id);
  }

 private:
  static Result<http::Response> Answer(const google::protobuf::Message& m) {
    http::Response response;
    response.status = 200;
    response.headers.Set("Content-Type", "application/proto");
    response.body = std::make_unique<StringReader>(m.SerializeAsString());
    return response;
  }
  static Result<http::Response> Refuse(std::string_view code, int status) {
    http::Response response;
    response.status = status;
    response.headers.Set("Content-Type", "application/json");
    response.body = std::make_unique<StringReader>(
        R"({"code":")" + std::string(code) + R"(","message":"stub"})");
    return response;
  }

  // The ticket's value sealed to the recipient its request named.
  vuv1::ReleaseResult Sealed(const Ticket& t) {
    ::quellora::enclaveservices::threshold::v2::ReleaseResult plain;
    plain.set_value(t.value);
    std::string bytes = plain.SerializeAsString();
    auto sealed = hybridies::Encrypt(
        &t.recipient.public_keyset(),
        crypto::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()),
                         bytes.size()),
        {}, hybridies::DefaultMultiDigest);
    vuv1::ReleaseResult result;
    if (sealed) *result.mutable_envelope() = *sealed;
    return result;
  }

  Result<http::Response> Release(const http::Request& request) {
    vuv1::ReleaseSecretRequest req;
    if (!req.ParseFromString(request.body)) return Refuse("invalid_argument", 400);
    std::lock_guard lock(mu_);
    std::string id(16, '\0');
    for (char& c : id) c = static_cast<char>(random_());
    Ticket t;
    t.value = ValueOf(id);
    t.recipient = req.base().options().envelope_recipient();
    vuv1::ReleaseSecretResponse response;
    if (++releases_ % 8 == 0) {
      *response.mutable_outcome()->mutable_result() = Sealed(t);
      return Answer(response);
    }
    response.mutable_outcome()->mutable_ticket()->set_ticket_id(id);
    response.mutable_outcome()->mutable_ticket()->set_flow_id("flow");
    tickets_[id] = std::move(t);
    return Answer(response);
  }

  Result<http::Response> Poll(const http::Request& request) {
    vuv1::PollTicketRequest req;
    if (!req.ParseFromString(request.body)) return Refuse("invalid_argument", 400);
    Context::Subscription done = request.ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto it = tickets_.find(req.base().ticket_id());
    if (it == tickets_.end()) return Refuse("not_found", 404);
    Ticket& t = it->second;
    ++t.polls;
    if (!req.no_block()) {
      t.max_open_polls = std::max(t.max_open_polls, ++t.open_polls);
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] {
        return t.outcome || t.gone || request.ctx.Done();
      });
      --t.open_polls;
    }
    if (request.ctx.Done()) return Fail(*request.ctx.Err());
    if (t.gone) return Refuse("not_found", 404);
    vuv1::PollTicketResponse response;
    if (t.outcome) *response.mutable_outcome() = *t.outcome;
    return Answer(response);
  }

  Result<http::Response> Cancel(const http::Request& request) {
    vuv1::CancelRequest req;
    if (!req.ParseFromString(request.body)) return Refuse("invalid_argument", 400);
    std::lock_guard lock(mu_);
    auto it = tickets_.find(req.base().ticket_id());
    if (it == tickets_.end()) return Refuse("not_found", 404);
    if (!it->second.outcome && !it->second.gone) {
      it->second.outcome.emplace().mutable_status()->mutable_cancelled();
      cv_.notify_all();
    }
    return Answer(vuv1::CancelResponse());
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Ticket> tickets_;
  std::mt19937 random_{7};
  int releases_ = 0;
};

// What the threads share: the ids submitted so far.
class Ids {
 public:
  void Add(std::string id) {
    std::lock_guard lock(mu_);
    ids_.push_back(std::move(id));
  }
  std::optional<std::string> Any(std::mt19937& random) {
    std::lock_guard lock(mu_);
    if (ids_.empty()) return std::nullopt;
    return ids_[random() % ids_.size()];
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

// Engine options whose accounts reach the stub.
Options StubOptions(std::shared_ptr<StubService> stub) {
  Options options;
  options.ticket_client = [stub](const account::Record& rec) -> Result<AccountClient> {
    AccountClient c;
    c.rec = rec;
    c.http = stub;
    c.use = std::make_shared<svc::VaultUseServiceClient>(
        svc::NewVaultUseServiceClient(stub, "https://stub.example"));
    return c;
  };
  return options;
}

v1::ReleaseSecretRequest ReleaseOf(std::string account) {
  v1::ReleaseSecretRequest req;
  req.set_account(std::move(account));
  req.set_env("local");
  req.set_vault_id("vault");
  req.set_secret_id("secret");
  req.set_subject("vault/db");
  return req;
}

TEST(TicketWait, AWaitGivenUpLeavesNoWaiterAndTheFollowerPollsOn) {
  auto stub = std::make_shared<StubService>();
  EngineFixture f(StubOptions(stub));
  f.Linked("local", "a");
  auto [life, end] = WithCancel(Context::Background());
  ASSERT_TRUE(f.engine->Start(life));
  Result<Submitted> sent = f.engine->ReleaseSecret(Context::Background(), ReleaseOf("a"));
  ASSERT_TRUE(sent && sent->ticket) << (sent ? "no ticket" : sent.error().Text());
  const std::string id = sent->ticket->id();
  Result<std::string> raw = tickets::ParseTicketID(id);
  ASSERT_TRUE(raw);

  // A watch whose caller goes away: its call's context ends.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<v1::TicketResult> waited = Failf("not run");
  std::thread watch([&, ctx = ctx] { waited = f.engine->Wait(ctx, id); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (f.engine->WaitersOf(id) < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(f.engine->WaitersOf(id), 1);
  cancel();
  watch.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(CodeOf(waited.error()), Code::kCanceled);
  EXPECT_EQ(f.engine->WaitersOf(id), 0);

  // The follower goes on polling, and the next watch collects the value.
  const int polls = stub->Tickets()[*raw].polls;
  while (stub->Tickets()[*raw].polls < polls + 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(stub->Tickets()[*raw].polls, polls + 2);
  stub->EndAll();
  Result<v1::TicketResult> collected = f.engine->Wait(Context::Background(), id);
  ASSERT_TRUE(collected) << collected.error().Text();
  EXPECT_EQ(collected->secret(), StubService::ValueOf(*raw));
  end();
  EXPECT_TRUE(f.engine->WaitStopped(std::chrono::seconds(30)));
}

TEST(TicketStress, EveryWaiterReturnsWithAnAnswerThatFitsTheTicket) {
  auto stub = std::make_shared<StubService>();
  EngineFixture f(StubOptions(stub));
  f.Linked("local", "a");
  f.Linked("local", "b");
  auto [life, end] = WithCancel(Context::Background());
  ASSERT_TRUE(f.engine->Start(life));
  Engine& engine = *f.engine;

  constexpr int kSubmitters = 3, kReleasesEach = 30, kWaiters = 8,
                kWaitsEach = 25;
  Ids ids;
  std::atomic<int> submitters_left{kSubmitters};
  std::atomic<int> waiters_left{kWaiters};
  std::atomic<bool> b_removed{false};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  auto failed = [&](std::string what) {
    std::lock_guard lock(failures_mu);
    failures.push_back(std::move(what));
  };

  std::vector<std::thread> threads;
  for (int s = 0; s < kSubmitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kReleasesEach; ++i) {
        v1::ReleaseSecretRequest req = ReleaseOf(i % 3 == 2 ? "b" : "a");
        req.set_secret_id("secret-" + std::to_string(s));
        Result<Submitted> sent = engine.ReleaseSecret(Context::Background(), req);
        if (!sent) {
          // Only the removed account's releases may fail.
          if (req.account() != "b" || !b_removed) failed("release: " + sent.error().Text());
        } else if (sent->ticket) {
          ids.Add(sent->ticket->id());
        } else if (!sent->result || sent->result->secret().empty()) {
          failed("a release answered at once without a secret");
        }
      }
      --submitters_left;
    });
  }
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(100 + w);
      for (int i = 0; i < kWaitsEach;) {
        std::optional<std::string> id = ids.Any(random);
        if (!id) {
          std::this_thread::yield();
          continue;
        }
        ++i;
        // A quarter of the waits give up early, as a watch stopped by a
        // person does.
        auto [ctx, cancel] = WithTimeout(
            Context::Background(), i % 4 == 0 ? std::chrono::milliseconds(random() % 20)
                                              : std::chrono::hours(1));
        Result<v1::TicketResult> r = engine.Wait(ctx, *id);
        bool gave_up = ctx.Done();
        cancel();
        if (!r) {
          Code code = CodeOf(r.error());
          if (code == Code::kNotFound || code == Code::kFailedPrecondition) continue;
          if (gave_up) continue;
          failed("wait " + *id + ": " + r.error().Text());
          continue;
        }
        Result<std::string> raw = tickets::ParseTicketID(*id);
        if (r->has_secret()) {
          if (!r->kept() || !raw || r->secret() != StubService::ValueOf(*raw)) {
            failed("wait " + *id + " handed out another secret");
          }
        } else if (!r->has_ended()) {
          failed("wait " + *id + " gave neither a secret nor an end");
        }
      }
      --waiters_left;
    });
  }
  auto busy = [&] { return waiters_left > 0 || submitters_left > 0; };
  // Shows, listings, cancels and forgets beside them.
  threads.emplace_back([&] {
    std::mt19937 random(1);
    while (busy()) {
      std::optional<std::string> id = ids.Any(random);
      if (!id) continue;
      switch (random() % 5) {
        case 0:
          (void)engine.ShowTicket(Context::Background(), *id);
          break;
        case 1:
          (void)engine.Ticket(*id);
          break;
        case 2:
          (void)engine.Tickets();
          break;
        case 3:
          if (random() % 4 == 0) (void)engine.CancelTicket(Context::Background(), *id, "stress");
          break;
        default:
          (void)engine.ForgetTicket(*id);
          break;
      }
    }
  });
  // The account "b" goes once some of its tickets wait.
  threads.emplace_back([&] {
    while (ids.All().size() < 20 && busy()) std::this_thread::yield();
    b_removed = true;
    Result<v1::RemoveAccountResponse> removed =
        engine.RemoveAccount(Context::Background(), "b", "local");
    if (!removed) failed("removing b: " + removed.error().Text());
  });
  // The approvers and the service: tickets end one by one, and all at
  // once when the submissions are done, until every waiter has returned.
  threads.emplace_back([&] {
    std::mt19937 random(2);
    while (busy()) {
      if (submitters_left == 0) stub->EndAll();
      else stub->EndOne(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // A waiter that never returns fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (busy() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(busy()) << waiters_left << " waiters and " << submitters_left
                       << " submitters never returned";
  if (busy()) end();
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;

  for (const std::string& id : ids.All()) EXPECT_EQ(engine.WaitersOf(id), 0) << id;
  for (const auto& [id, t] : stub->Tickets()) {
    EXPECT_LE(t.max_open_polls, 1) << "two followers polled one ticket";
  }
  end();
  EXPECT_TRUE(engine.WaitStopped(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qo::engine
