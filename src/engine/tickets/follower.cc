#include "engine/tickets/follower.h"

#include "base/clock.h"
#include "svc/vaultuse.h"
#include "tickets/poll.h"

namespace qo::tickets {
namespace {

class ClientPoller : public Poller {
 public:
  explicit ClientPoller(std::shared_ptr<const svc::VaultUseServiceClient> c)
      : client_(std::move(c)) {}
  Result<vuv1::PollTicketResponse> PollTicket(
      const Context& ctx, const vuv1::PollTicketRequest& request) override {
    return client_->PollTicket(ctx, request);
  }

 private:
  std::shared_ptr<const svc::VaultUseServiceClient> client_;
};

}  // namespace

std::shared_ptr<Poller> PollerOf(
    std::shared_ptr<const svc::VaultUseServiceClient> client) {
  return std::make_shared<ClientPoller>(std::move(client));
}

Result<std::optional<vuv1::TicketOutcome>> Follower::Poll(
    const Context& ctx, const Pending& record, bool no_block) const {
  QO_ASSIGN_OR_RETURN(std::shared_ptr<Poller> poller, client());
  auto [call_ctx, cancel] = WithTimeout(ctx, kPollTimeout);
  Result<vuv1::PollTicketResponse> answer = poller->PollTicket(
      call_ctx, PollRequest(record.vault_id, record.ticket_id, no_block));
  cancel();
  if (!answer) {
    return Fail(Wrapf(std::move(answer).error(), "polling ticket {}", record.id));
  }
  if (!answer->has_outcome()) return std::optional<vuv1::TicketOutcome>();
  return std::optional<vuv1::TicketOutcome>(answer->outcome());
}

Status Follower::Pause(const Context& ctx, Duration d) const {
  if (sleep) return sleep(ctx, d);
  return Clock::Real().Sleep(ctx, d);
}

Result<vuv1::TicketOutcome> Follower::Follow(const Context& ctx,
                                             const Pending& record) const {
  auto clock = [this] { return now ? now() : Clock::Real().Now(); };
  int failures = 0;
  while (true) {
    Time sent_at = clock();
    Result<std::optional<vuv1::TicketOutcome>> polled =
        Poll(ctx, record, /*no_block=*/false);
    if (polled && *polled) return std::move(**polled);
    if (polled) {
      // Pending still. A poll that came back at once is spaced out, so a
      // server or proxy that never holds the call does not make us spin.
      failures = 0;
      Time next = NextPollAt(sent_at, /*answered_without_outcome=*/true);
      Time at = clock();
      if (at < next) QO_TRY(Pause(ctx, next - at));
      continue;
    }
    if (auto ended = EndingOutcome(polled.error())) return std::move(*ended);
    if (auto err = ctx.Err()) return Fail(*err);
    Duration pause = RetryDelay(++failures);
    if (on_error) on_error(polled.error(), pause);
    QO_TRY(Pause(ctx, pause));
  }
}

Result<std::optional<vuv1::TicketOutcome>> Follower::Check(
    const Context& ctx, const Pending& record) const {
  Result<std::optional<vuv1::TicketOutcome>> polled =
      Poll(ctx, record, /*no_block=*/true);
  if (!polled) {
    if (auto ended = EndingOutcome(polled.error())) {
      return std::optional<vuv1::TicketOutcome>(std::move(*ended));
    }
  }
  return polled;
}

}  // namespace qo::tickets
