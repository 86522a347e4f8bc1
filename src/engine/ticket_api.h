// The handlers of the ticket procedures: the two submissions (their answer
// streams relay the pending ticket or the result), the watch, the listing,
// the inspection, the cancellation and the forgetting of a kept value. The
// engine's procedure set derives from it.
#pragma once

#include <memory>

#include "daemon/inprocess.h"
#include "engine/engine.h"

namespace qo::engine {

class TicketAPI : public daemon::UnimplementedEngine {
 public:
  explicit TicketAPI(std::shared_ptr<Engine> engine) : e_(std::move(engine)) {}

  ::qo::Status ReleaseSecret(
      const Context& ctx, const v1::ReleaseSecretRequest& req,
      const Send<v1::ReleaseSecretResponse>& send) override;
  ::qo::Status Submit(const Context& ctx, const v1::SubmitRequest& req,
                      const Send<v1::SubmitResponse>& send) override;
  ::qo::Status WatchTicket(const Context& ctx, const v1::WatchTicketRequest& req,
                           const Send<v1::WatchTicketResponse>& send) override;
  Result<v1::ListTicketsResponse> ListTickets(
      const Context& ctx, const v1::ListTicketsRequest& req) override;
  Result<v1::ShowTicketResponse> ShowTicket(
      const Context& ctx, const v1::ShowTicketRequest& req) override;
  Result<v1::CancelTicketResponse> CancelTicket(
      const Context& ctx, const v1::CancelTicketRequest& req) override;
  Result<v1::ForgetTicketResponse> ForgetTicket(
      const Context& ctx, const v1::ForgetTicketRequest& req) override;

 protected:
  std::shared_ptr<Engine> e_;
};

// Turns a submission's answer into events: one result event (with the
// warning), or the ticket event (with the warning) and, unless `no_wait`,
// the result that Wait gives once the ticket ends.
::qo::Status Relay(Engine& engine, const Context& ctx,
                   const Submitted& submitted, bool no_wait,
                   const std::function<::qo::Status(v1::TicketEvent)>& send);

}  // namespace qo::engine
