#include "tickets/poll.h"

#include <algorithm>

#include "rpc/error.h"

namespace qo::tickets {

namespace vuv1 = ::quellora::vaultuse::v1;

std::string StoppedWaitingReason(const Error& cause) {
  return std::string(kReasonStoppedWaiting) + cause.Text();
}

std::optional<vuv1::TicketOutcome> EndingOutcome(const Error& error) {
  const Error* rpc = FindRpc(error);
  if (rpc == nullptr || !rpc::FromServer(error)) return std::nullopt;
  Code code = *rpc->OwnCode();
  if (code != Code::kNotFound && code != Code::kInvalidArgument &&
      code != Code::kPermissionDenied) {
    return std::nullopt;
  }
  std::string reason(kNoLongerServed);
  if (!rpc->RpcMessage().empty()) reason += ": " + rpc->RpcMessage();
  vuv1::TicketOutcome outcome;
  outcome.mutable_status()->mutable_failed()->set_reason(std::move(reason));
  return outcome;
}

Duration RetryDelay(int failures) {
  constexpr Duration kMax = std::chrono::seconds(60);
  if (failures <= 1) return std::chrono::seconds(1);
  if (failures > 7) return kMax;
  return std::min<Duration>(kMax, std::chrono::seconds(1LL << (failures - 1)));
}

Time NextPollAt(Time sent_at, bool answered_without_outcome) {
  return answered_without_outcome ? sent_at + kMinPollInterval : sent_at;
}

vuv1::PollTicketRequest PollRequest(std::string_view vault_id,
                                    std::string_view raw_ticket_id,
                                    bool no_block) {
  vuv1::PollTicketRequest request;
  request.mutable_base()->set_vault_id(std::string(vault_id));
  request.mutable_base()->set_ticket_id(std::string(raw_ticket_id));
  request.set_no_block(no_block);
  return request;
}

vuv1::CancelRequest CancelRequest(std::string_view vault_id,
                                  std::string_view raw_ticket_id,
                                  std::string_view reason) {
  vuv1::CancelRequest request;
  request.mutable_base()->set_vault_id(std::string(vault_id));
  request.mutable_base()->set_ticket_id(std::string(raw_ticket_id));
  request.mutable_base()->set_reason(std::string(reason));
  return request;
}

}  // namespace qo::tickets
