// The waiting frame, driven by a stream of ticket events that the test
// controls.
#include "frame/waiting.h"

#include <csignal>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "frame/root.h"
#include "support/fake_system.h"

namespace qo::frame {
namespace {

// No ticket is waited for (read under the frame's mutex).
bool NoneWaited(Invocation& inv) {
  std::lock_guard lock(inv.wait->mu);
  return !inv.wait->waiting || inv.wait->waiting->list.empty();
}

using ::qo::testing::FakeStreams;
using ::qo::testing::FakeSystem;

qodaemon::Ticket PendingTicket(const std::string& id) {
  qodaemon::Ticket ticket;
  ticket.set_id(id);
  ticket.set_account("ana");
  ticket.set_vault_id("v1");
  ticket.set_function("quellora.identity/release");
  ticket.set_subject("db");
  ticket.set_state("pending");
  ticket.mutable_submitted_at()->set_seconds(1798000000);
  return ticket;
}

qodaemon::TicketEvent TicketEventOf(const qodaemon::Ticket& ticket) {
  qodaemon::TicketEvent event;
  *event.mutable_ticket() = ticket;
  return event;
}

qodaemon::TicketEvent ResultEvent(bool kept) {
  qodaemon::TicketEvent event;
  event.mutable_result()->set_secret("s3cret");
  event.mutable_result()->set_kept(kept);
  return event;
}

// A stream whose events the test gives; at their end it either ends cleanly
// or blocks until the command's context ends (a ticket that stays pending).
struct FakeStream {
  Invocation* inv = nullptr;
  std::deque<qodaemon::TicketEvent> events;
  bool block_at_end = false;
  std::optional<Error> failure;
  qodaemon::TicketEvent current;
  int closed = 0;

  bool Receive() {
    if (!events.empty()) {
      current = events.front();
      events.pop_front();
      return true;
    }
    if (block_at_end) {
      inv->ctx.Wait();
      failure = *inv->ctx.Err();
    }
    return false;
  }
  const qodaemon::TicketEvent& Msg() const { return current; }
  std::optional<Error> Err() const { return failure; }
  void Close() { ++closed; }
};

const qodaemon::TicketEvent& Same(const qodaemon::TicketEvent& event) {
  return event;
}

FakeStream* g_stream = nullptr;

Status AwaitBody(Invocation& inv, std::span<const std::string>) {
  g_stream->inv = &inv;
  QO_ASSIGN_OR_RETURN(qodaemon::TicketResult result,
                      AwaitTicket(inv, *g_stream, Same));
  return inv.Out().Write("released " + result.secret() + "\n");
}

class WaitingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_ = FakeSystem(streams_, {{"HOME", "/home/t"}});
    inv_.sys = &sys_;
    inv_.log = logging::Discard();
    g_stream = &stream_;
  }

  Status Run() { return RunWaiting(inv_, AwaitBody, {}); }
  std::string Out() const { return streams_.out->str(); }
  std::string Err() const { return streams_.err->str(); }

  FakeStreams streams_;
  System sys_;
  Invocation inv_;
  FakeStream stream_;
};

TEST_F(WaitingTest, AResultWithoutATicketIsReturnedAndNotHeld) {
  stream_.events = {ResultEvent(true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(Out(), "released s3cret\n");
  EXPECT_TRUE(inv_.held_tickets.empty());
  EXPECT_EQ(stream_.closed, 1);
}

TEST_F(WaitingTest, AKeptResultAfterATicketIsHeldOnce) {
  qodaemon::TicketEvent first = TicketEventOf(PendingTicket("T1"));
  first.set_warning("warning: this device is not verified in acme");
  stream_.events = {first, TicketEventOf(PendingTicket("T1")), ResultEvent(true)};
  ASSERT_TRUE(Run());
  EXPECT_EQ(inv_.held_tickets, std::vector<std::string>{"T1"});
  const std::string line =
      "Request T1 waits for approval. Ctrl-C stops waiting. The daemon keeps "
      "the request, and qo vault ticket watch T1 collects it.\n";
  EXPECT_EQ(Err(), "warning: this device is not verified in acme\n" + line + line);
  EXPECT_TRUE(NoneWaited(inv_));
}

TEST_F(WaitingTest, AStreamThatEndsWithoutAResultFails) {
  stream_.events = {TicketEventOf(PendingTicket("T1"))};
  Status result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "unexpected EOF");
  EXPECT_EQ(stream_.closed, 1);
}

TEST_F(WaitingTest, NoWaitPrintsTheTicketAndLeavesItPending) {
  inv_.no_wait = true;
  inv_.json = true;
  stream_.events = {TicketEventOf(PendingTicket("T1"))};
  Status result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(ExitCode(result), 75);
  EXPECT_EQ(Message(result), "");
  EXPECT_EQ(Out(),
            "{\n  \"id\": \"T1\",\n  \"account\": \"ana\",\n  \"vault_id\": \"v1\",\n"
            "  \"function\": \"quellora.identity/release\",\n  \"subject\": \"db\",\n"
            "  \"state\": \"pending\",\n  \"submitted\": \"2026-12-23T04:26:40Z\"\n}\n");
}

TEST_F(WaitingTest, TheTimeoutLeavesTheRequestPending) {
  inv_.timeout = std::chrono::milliseconds(50);
  inv_.machine = true;
  stream_.events = {TicketEventOf(PendingTicket("T1"))};
  stream_.block_at_end = true;
  Status result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(ExitCode(result), 75);
  EXPECT_EQ(Out(), "T1\n");
  EXPECT_NE(Err().find("qo stopped waiting: the --timeout ended after 50ms.\n"
                       "Request T1 waits for approval: qo vault ticket watch T1 "
                       "--machine collects it.\n"),
            std::string::npos)
      << Err();
}

TEST_F(WaitingTest, CancellingOnTimeoutEndsWith77WhenAllAreCancelled) {
  inv_.timeout = std::chrono::milliseconds(20);
  inv_.cancel_on_timeout = true;
  std::string asked_reason;
  inv_.cancel_ticket = [&](Invocation&, const Context& ctx, const std::string& id,
                           const std::string& reason) -> Result<qodaemon::Ticket> {
    EXPECT_FALSE(ctx.Done());  // not the command's ended context
    asked_reason = reason;
    qodaemon::Ticket ticket = PendingTicket(id);
    ticket.set_state("cancelled");
    return ticket;
  };
  stream_.events = {TicketEventOf(PendingTicket("T1"))};
  stream_.block_at_end = true;
  Status result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(ExitCode(result), 77);
  EXPECT_EQ(Message(result), "the --timeout ended after 20ms: qo cancelled the request");
  EXPECT_EQ(asked_reason, "the requester stopped waiting: the --timeout ended after 20ms");
  EXPECT_NE(Err().find("Cancelled request T1.\n"), std::string::npos);
  EXPECT_EQ(Out(), "");
}

TEST_F(WaitingTest, AFailedCancelWarnsAndReportsThePendingRequest) {
  inv_.timeout = std::chrono::milliseconds(20);
  inv_.cancel_on_timeout = true;
  inv_.cancel_ticket = [](Invocation&, const Context&, const std::string&,
                          const std::string&) -> Result<qodaemon::Ticket> {
    return Failf("the daemon is gone");
  };
  stream_.events = {TicketEventOf(PendingTicket("T1"))};
  stream_.block_at_end = true;
  Status result = Run();
  EXPECT_EQ(ExitCode(result), 75);
  EXPECT_NE(Err().find("warning: qo could not cancel request T1: the daemon is gone\n"
                       "qo stopped waiting: "),
            std::string::npos)
      << Err();
  EXPECT_EQ(Out(), "T1\n");
}

TEST_F(WaitingTest, ASignalStopsTheWait) {
  std::function<void(int)> deliver;
  bool stopped = false;
  sys_.notify_signals = [&](std::function<void(int)> on_signal) {
    deliver = std::move(on_signal);
    return std::function<void()>([&] { stopped = true; });
  };
  stream_.events = {TicketEventOf(PendingTicket("T1"))};
  stream_.block_at_end = true;
  std::thread signaller([&] {
    while (NoneWaited(inv_) || !deliver) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    deliver(SIGINT);
  });
  Status result = Run();
  signaller.join();
  EXPECT_EQ(ExitCode(result), 75);
  EXPECT_NE(Err().find("qo stopped waiting: qo got the signal interrupt.\n"),
            std::string::npos)
      << Err();
  EXPECT_TRUE(stopped);
}

TEST_F(WaitingTest, ALateActionAfterTheWaitEndedDoesNothing) {
  std::function<void(int)> deliver;
  sys_.notify_signals = [&](std::function<void(int)> on_signal) {
    deliver = std::move(on_signal);
    return std::function<void()>([] {});
  };
  stream_.events = {TicketEventOf(PendingTicket("T1")), ResultEvent(false)};
  ASSERT_TRUE(Run());
  ASSERT_TRUE(deliver);
  deliver(SIGINT);  // the catcher fires after the ticket was collected
  EXPECT_FALSE(inv_.ctx.Done());
  EXPECT_EQ(Out(), "released s3cret\n");
}

TEST_F(WaitingTest, ACancellationTheCommandDidNotWaitForIsItsOwnError) {
  Status result = RunWaiting(
      inv_,
      [](Invocation&, std::span<const std::string>) -> Status {
        return Failf("plain failure");
      },
      {});
  EXPECT_EQ(result.error().Text(), "plain failure");
}

TEST(Ended, EachFinalStateHasItsTextAndExitCode) {
  struct Case {
    const char* state;
    const char* reason;
    const char* text;
    int code;
  } cases[] = {
      {"denied", "over budget", "request T1 was denied: over budget", 77},
      {"denied", "", "request T1 was denied", 77},
      {"cancelled", "ignored", "request T1 was cancelled", 77},
      {"expired", "", "request T1 expired before anyone approved it", 1},
      {"release_expired", "",
       "the result of request T1 is no longer collectible: it was released "
       "more than a day ago",
       1},
      {"failed", "the vault is gone", "request T1 failed: the vault is gone", 1},
      {"something new", "", "request T1 failed", 1},
  };
  for (const Case& c : cases) {
    qodaemon::Ticket ticket = PendingTicket("T1");
    ticket.set_state(c.state);
    ticket.set_reason(c.reason);
    Error error = Ended(ticket);
    EXPECT_EQ(error.Text(), c.text) << c.state;
    EXPECT_EQ(ExitCode(Fail(Wrap(error, "waiting"))), c.code) << c.state;
  }
}

}  // namespace
}  // namespace qo::frame
