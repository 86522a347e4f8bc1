#include "tickets/state.h"

namespace qo::tickets {

namespace vuv1 = ::quellora::vaultuse::v1;

State StateOf(const vuv1::TicketOutcome* outcome) {
  State unknown{kFailed, std::string(kUnknownOutcome)};
  if (outcome == nullptr) return unknown;
  switch (outcome->outcome_case()) {
    case vuv1::TicketOutcome::kReleaseResult:
    case vuv1::TicketOutcome::kCreateResult:
    case vuv1::TicketOutcome::kDeleteResult:
    case vuv1::TicketOutcome::kBatchResult:
      return {kReleased, ""};
    case vuv1::TicketOutcome::kStatus:
      break;
    default:
      return unknown;
  }
  const vuv1::TicketStatus& status = outcome->status();
  switch (status.state_case()) {
    case vuv1::TicketStatus::kDenied: return {kDenied, status.denied().reason()};
    case vuv1::TicketStatus::kCancelled: return {kCancelled, ""};
    case vuv1::TicketStatus::kExpired: return {kExpired, ""};
    case vuv1::TicketStatus::kReleaseExpired: return {kReleaseExpired, ""};
    case vuv1::TicketStatus::kFailed: return {kFailed, status.failed().reason()};
    default: return unknown;
  }
}

}  // namespace qo::tickets
