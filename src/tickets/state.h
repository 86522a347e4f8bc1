// A ticket's state on this device, from the end that the service reports.
#pragma once

#include <string>
#include <string_view>

#include "quellora/vaultuse/v1/ticket_outcome.pb.h"

namespace qo::tickets {

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kReleased = "released";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kReleaseExpired = "release_expired";
inline constexpr std::string_view kFailed = "failed";

inline constexpr std::string_view kUnknownOutcome =
    "the server sent an outcome this version does not know";

struct State {
  std::string_view state;
  std::string reason;
};

// Any result gives released; a status gives its state and, for a denial or
// a failure, its reason. A member counts when it is present, even empty. No
// member, a status without a state, or an absent outcome (null) give failed
// with kUnknownOutcome.
State StateOf(const ::quellora::vaultuse::v1::TicketOutcome* outcome);

}  // namespace qo::tickets
