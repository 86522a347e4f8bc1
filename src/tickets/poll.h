// The rules of following a ticket: when a poll's error ends the ticket, how
// long to wait after failures, how soon the next poll may go, and the
// requests that poll and cancel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "quellora/vaultuse/v1/cancel.pb.h"
#include "quellora/vaultuse/v1/poll_ticket.pb.h"
#include "quellora/vaultuse/v1/ticket_outcome.pb.h"

namespace qo::tickets {

// Each poll, and each cancellation, is bounded by its own time-out.
inline constexpr Duration kPollTimeout = std::chrono::seconds(30);
inline constexpr Duration kCancelTimeout = std::chrono::seconds(10);
// A poll answered without an outcome is followed no sooner than this after
// it was sent, so that a server or proxy that answers at once does not make
// the follower spin.
inline constexpr Duration kMinPollInterval = std::chrono::seconds(1);

// The reasons that qo sends when it cancels a ticket.
inline constexpr std::string_view kReasonStoppedWaiting =
    "the requester stopped waiting: ";
inline constexpr std::string_view kReasonAccountRemoved =
    "qo removed the account from this device";
inline constexpr std::string_view kReasonAWSDropped =
    "qo aws logout or configure dropped the profile's session";
inline constexpr std::string_view kReasonAzureDropped =
    "qo azure logout or configure dropped the profile's session";
// kReasonStoppedWaiting followed by the cause's text.
std::string StoppedWaitingReason(const Error& cause);

inline constexpr std::string_view kNoLongerServed =
    "the server no longer serves this ticket";

// The failed end that a poll's error stands for: only an error that the
// server itself sent with not_found, invalid_argument or permission_denied
// ends the ticket ("the server no longer serves this ticket", and ": " and
// the server's message when it has one). Any other error is retried.
std::optional<::quellora::vaultuse::v1::TicketOutcome> EndingOutcome(
    const Error& error);

// The pause after the n-th failed poll in a row (from 1): 1 s, doubling up
// to 60 s.
Duration RetryDelay(int failures);

// The earliest instant for the next poll after one sent at `sent_at`.
Time NextPollAt(Time sent_at, bool answered_without_outcome);

::quellora::vaultuse::v1::PollTicketRequest PollRequest(
    std::string_view vault_id, std::string_view raw_ticket_id, bool no_block);
::quellora::vaultuse::v1::CancelRequest CancelRequest(
    std::string_view vault_id, std::string_view raw_ticket_id,
    std::string_view reason);

}  // namespace qo::tickets
