// The ticket follower on an injected clock, against a scripted poller.

#include "engine/tickets/follower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/clock.h"
#include "engine/tickets/pending.h"
#include "rpc/error.h"

namespace qo::tickets {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Answers each poll with the next scripted step; when the script is done,
// with an empty answer. Moves the fake clock by each step's hold.
struct Step {
  std::optional<Error> error;
  bool ends = false;
  Duration hold{};
};

class ScriptedPoller : public Poller {
 public:
  ScriptedPoller(FakeClock& clock, std::deque<Step> steps)
      : clock_(clock), steps_(std::move(steps)) {}
  Result<vuv1::PollTicketResponse> PollTicket(
      const Context&, const vuv1::PollTicketRequest& req) override {
    std::lock_guard lock(mu_);
    ++polls_;
    no_block_ = req.no_block();
    Step step;
    if (!steps_.empty()) {
      step = steps_.front();
      steps_.pop_front();
    }
    clock_.Advance(step.hold);
    if (step.error) return Fail(*step.error);
    vuv1::PollTicketResponse answer;
    if (step.ends) answer.mutable_outcome()->mutable_status()->mutable_expired();
    return answer;
  }
  int polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }
  bool no_block() {
    std::lock_guard lock(mu_);
    return no_block_;
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::deque<Step> steps_;
  int polls_ = 0;
  bool no_block_ = false;
};

Pending Record() {
  Pending p;
  p.ticket_id = "\x01\x02\x03";
  p.id = EncodeID(p.ticket_id);
  p.vault_id = "v";
  return p;
}

// A follower whose pauses move the fake clock at once and are recorded.
struct Harness {
  explicit Harness(std::deque<Step> steps)
      : clock(Time(std::chrono::hours(24 * 365 * 50))),
        poller(std::make_shared<ScriptedPoller>(clock, std::move(steps))) {
    follower.client = [this]() -> Result<std::shared_ptr<Poller>> {
      return std::static_pointer_cast<Poller>(poller);
    };
    follower.sleep = [this](const Context&, Duration d) -> Status {
      pauses.push_back(d);
      clock.Advance(d);
      return Ok();
    };
    follower.on_error = [this](const Error&, Duration d) { told.push_back(d); };
    follower.now = [this] { return clock.Now(); };
  }
  FakeClock clock;
  std::shared_ptr<ScriptedPoller> poller;
  Follower follower;
  std::vector<Duration> pauses, told;
};

Error Transport() { return Error::New("connection refused"); }
Error FromServer(Code code, std::string message) {
  return rpc::FromWire(rpc::WireError{code, std::move(message), {}}, 400);
}

TEST(Follower, BacksOffAfterFailuresAndResetsAfterAnEmptyPoll) {
  std::deque<Step> steps{{Transport()}, {Transport()}, {Transport()},
                         {std::nullopt, false, 30s},  // a held empty poll
                         {Transport()}, {std::nullopt, true}};
  Harness h(steps);
  Result<vuv1::TicketOutcome> end = h.follower.Follow(Context::Background(), Record());
  ASSERT_TRUE(end) << end.error().Text();
  EXPECT_TRUE(end->status().has_expired());
  EXPECT_THAT(h.pauses, ElementsAre(1s, 2s, 4s, 1s));
  EXPECT_EQ(h.told, h.pauses);
  EXPECT_FALSE(h.poller->no_block());
}

TEST(Follower, APauseNeverExceedsAMinute) {
  std::deque<Step> steps(12, Step{Transport()});
  steps.push_back({std::nullopt, true});
  Harness h(steps);
  ASSERT_TRUE(h.follower.Follow(Context::Background(), Record()));
  ASSERT_EQ(h.pauses.size(), 12u);
  EXPECT_THAT(std::vector<Duration>(h.pauses.begin(), h.pauses.begin() + 8),
              ElementsAre(1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s));
  for (Duration d : h.pauses) EXPECT_LE(d, 60s);
}

TEST(Follower, PollsAnsweredAtOnceAreSpacedASecondApart) {
  // Five seconds of a service that never holds a poll: at most six polls.
  std::deque<Step> steps(5, Step{});
  steps.push_back({std::nullopt, true});
  Harness h(steps);
  Time start = h.clock.Now();
  ASSERT_TRUE(h.follower.Follow(Context::Background(), Record()));
  EXPECT_EQ(h.poller->polls(), 6);
  EXPECT_GE(h.clock.Now() - start, 5s);
  // A poll that was held a second or more is followed at once.
  Harness held({{std::nullopt, false, 2s}, {std::nullopt, true}});
  ASSERT_TRUE(held.follower.Follow(Context::Background(), Record()));
  EXPECT_TRUE(held.pauses.empty());
}

TEST(Follower, OnlyTheServersOwnRefusalEndsTheTicket) {
  struct Case {
    Error error;
    std::string reason;  // empty: retried
  } cases[] = {
      {FromServer(Code::kNotFound, "purged"),
       "the server no longer serves this ticket: purged"},
      {FromServer(Code::kNotFound, ""), "the server no longer serves this ticket"},
      {FromServer(Code::kInvalidArgument, "bad"),
       "the server no longer serves this ticket: bad"},
      {FromServer(Code::kPermissionDenied, "no"),
       "the server no longer serves this ticket: no"},
      {FromServer(Code::kUnavailable, "later"), ""},
      {Error::Rpc(Code::kNotFound, "made here"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Text());
    Harness h({{c.error}, {std::nullopt, true}});
    Result<vuv1::TicketOutcome> end =
        h.follower.Follow(Context::Background(), Record());
    ASSERT_TRUE(end);
    if (c.reason.empty()) {
      EXPECT_TRUE(end->status().has_expired());
      EXPECT_THAT(h.pauses, ElementsAre(1s));
    } else {
      EXPECT_EQ(end->status().failed().reason(), c.reason);
      EXPECT_TRUE(h.pauses.empty());
    }
  }
}

TEST(Follower, CheckPollsOnceWithoutWaiting) {
  Harness pending({});
  Result<std::optional<vuv1::TicketOutcome>> r =
      pending.follower.Check(Context::Background(), Record());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(pending.poller->no_block());
  Harness failing({{Transport()}});
  Result<std::optional<vuv1::TicketOutcome>> e =
      failing.follower.Check(Context::Background(), Record());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "polling ticket AQID: connection refused");
  EXPECT_TRUE(failing.pauses.empty());
}

TEST(Follower, EndsWhenItsContextEnds) {
  Harness h(std::deque<Step>(3, Step{Transport()}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  h.follower.sleep = [&](const Context& c, Duration) -> Status {
    cancel();
    return Fail(*c.Err());
  };
  Result<vuv1::TicketOutcome> end = h.follower.Follow(ctx, Record());
  ASSERT_FALSE(end);
  EXPECT_EQ(h.poller->polls(), 1);
}

}  // namespace
}  // namespace qo::tickets
