/*
 * Decodes hand-written outcome messages and checks the state and reason drawn from them, then pins
 * the retry delays, the errors that end a ticket and the poll and cancel requests. Ending errors
 * pass through EndingOutcome and then StateOf, so those checks cover both steps together.
 */
#include "tickets/state.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "rpc/error.h"
#include "tickets/poll.h"

namespace qo::tickets {
namespace {

namespace vuv1 = ::quellora::vaultuse::v1;

TEST(StateOf, FromTheWireForm) {
  struct Case {
    const char* hex;
    std::string_view state;
    std::string reason;
  };
  const std::string unknown(kUnknownOutcome);
  // The hex is protobuf wire form, split after the outer tag and length. In the first row 22 06
  // opens field 4 with six bytes, 0a 04 opens field 1 inside it, and 0a 02 6e 6f is the text "no".
  const Case cases[] = {
      {"2206" "0a040a026e6f", kDenied, "no"},
      {"2204" "0a020a00", kDenied, ""},
      {"2202" "1200", kExpired, ""},
      {"2202" "1a00", kCancelled, ""},
      {"2202" "2200", kReleaseExpired, ""},
      {"2206" "2a040a026f6b", kFailed, "ok"},
      {"2a00", kReleased, ""},
      {"0a00", kReleased, ""},
      {"1200", kReleased, ""},
      {"1a00", kReleased, ""},
      {"2200", kFailed, unknown},    // a status without a state
      {"3a00", kFailed, unknown},    // a member this schema lacks
      {"320166", kFailed, unknown},  // the function only
      {"", kFailed, unknown},        // no member
      {"2202" "3200", kFailed, unknown},  // a state this schema lacks
  };
  for (const Case& c : cases) {
    vuv1::TicketOutcome outcome;
    ASSERT_TRUE(outcome.ParseFromString(*HexDecode(c.hex))) << c.hex;
    State s = StateOf(&outcome);
    EXPECT_EQ(s.state, c.state) << c.hex;
    EXPECT_EQ(s.reason, c.reason) << c.hex;
  }
  EXPECT_EQ(StateOf(nullptr).state, kFailed);
  EXPECT_EQ(StateOf(nullptr).reason, unknown);
}

TEST(Poll, RetryDelayDoublesUpToAMinute) {
  // The attempt number starts at 1, hence want[n - 1]. Attempt 7 would double to 64 and is held at
  // 60; attempt 1000 checks that the doubling does not overflow.
  const int want[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60};
  for (int n = 1; n <= 10; ++n) {
    EXPECT_EQ(RetryDelay(n), std::chrono::seconds(want[n - 1])) << n;
  }
  EXPECT_EQ(RetryDelay(1000), std::chrono::seconds(60));
}

TEST(Poll, NextPollNoSoonerThanASecondAfterAnEmptyAnswer) {
  Time sent(std::chrono::seconds(100));
  EXPECT_EQ(NextPollAt(sent, true), sent + std::chrono::seconds(1));
  EXPECT_EQ(NextPollAt(sent, false), sent);
}

TEST(Poll, OnlyTheServersRefusalEndsTheTicket) {
  // Each error carries status 404 whatever its code, so the code decides the result. The Wrap
  // context must not hide the server's error, nor show up in the reason.
  auto from_server = [](Code code, std::string message) {
    rpc::WireError wire{code, std::move(message), {}};
    return Wrap(rpc::FromWire(std::move(wire), 404), "polling ticket Af8");
  };
  auto ended = EndingOutcome(from_server(Code::kNotFound, "gone"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(StateOf(&*ended).state, kFailed);
  EXPECT_EQ(StateOf(&*ended).reason, "the server no longer serves this ticket: gone");
  ended = EndingOutcome(from_server(Code::kPermissionDenied, ""));
  ASSERT_TRUE(ended);
  EXPECT_EQ(StateOf(&*ended).reason, "the server no longer serves this ticket");
  EXPECT_TRUE(EndingOutcome(from_server(Code::kInvalidArgument, "x")));

  EXPECT_FALSE(EndingOutcome(from_server(Code::kUnavailable, "busy")));
  EXPECT_FALSE(EndingOutcome(from_server(Code::kUnauthenticated, "")));
  // A bare HTTP 403 or 404 that this side mapped to a code is retried.
  EXPECT_FALSE(EndingOutcome(rpc::NewError(Code::kPermissionDenied, "403")));
  EXPECT_FALSE(EndingOutcome(Error::Rpc(Code::kNotFound, "local")));
  EXPECT_FALSE(EndingOutcome(Error::New("connection refused")));
}

TEST(Poll, Requests) {
  auto poll = PollRequest("v", "\x01\xff", true);
  EXPECT_EQ(poll.base().vault_id(), "v");
  EXPECT_EQ(poll.base().ticket_id(), "\x01\xff");
  EXPECT_TRUE(poll.no_block());
  EXPECT_FALSE(poll.has_envelope());
  auto cancel = CancelRequest("v", "\x01", StoppedWaitingReason(Error::New("timed out")));
  EXPECT_EQ(cancel.base().reason(), "the requester stopped waiting: timed out");
  // 12 06 opens field 2 with six bytes: the vault id "v", then the one-byte ticket id. An empty
  // reason adds no bytes.
  EXPECT_EQ(HexEncode(CancelRequest("v", "\x01", "").SerializeAsString()),
            "1206" "0a0176" "120101");
}

}  // namespace
}  // namespace qo::tickets
