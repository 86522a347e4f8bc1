// The long-poller of one ticket: polls the service until the ticket ends,
// backs off after failures, and takes the service's refusal to serve the
// ticket as a failed end. It keeps no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/tickets/pending.h"
#include "quellora/vaultuse/v1/poll_ticket.pb.h"
#include "quellora/vaultuse/v1/ticket_outcome.pb.h"

namespace qo::svc {
class VaultUseServiceClient;
}

namespace qo::tickets {

namespace vuv1 = ::quellora::vaultuse::v1;

// Anything with the vault use service's PollTicket.
class Poller {
 public:
  virtual ~Poller() = default;
  virtual Result<vuv1::PollTicketResponse> PollTicket(
      const Context& ctx, const vuv1::PollTicketRequest& request) = 0;
};

// The vault use client as a Poller.
std::shared_ptr<Poller> PollerOf(
    std::shared_ptr<const svc::VaultUseServiceClient> client);

struct Follower {
  // The poller of the next poll; asked before every poll, so a rebuilt
  // client takes effect at once. Its error counts as a failed poll.
  std::function<Result<std::shared_ptr<Poller>>()> client;
  // Told of each failed poll and the pause that follows, before the pause.
  std::function<void(const Error&, Duration)> on_error;
  // Pauses unless the context ends first (then its error); a real timer
  // when empty.
  std::function<Status(const Context&, Duration)> sleep;
  // The clock that spaces polls answered at once without an outcome; the
  // real clock when empty.
  std::function<Time()> now;

  // Blocks until the ticket has an outcome; fails only when the context
  // ends or a pause fails.
  Result<vuv1::TicketOutcome> Follow(const Context& ctx,
                                     const Pending& record) const;
  // One poll that does not wait on the service: the outcome once the ticket
  // has ended, nullopt while it is pending, or the poll's error.
  Result<std::optional<vuv1::TicketOutcome>> Check(const Context& ctx,
                                                   const Pending& record) const;

 private:
  Result<std::optional<vuv1::TicketOutcome>> Poll(const Context& ctx,
                                                  const Pending& record,
                                                  bool no_block) const;
  Status Pause(const Context& ctx, Duration d) const;
};

}  // namespace qo::tickets
