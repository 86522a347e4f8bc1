#include "engine/ticket_api.h"

#include "daemon/aside.h"

namespace qo::engine {
namespace {

template <typename Resp>
std::function<::qo::Status(v1::TicketEvent)> Wrapped(
    const daemon::EngineAPI::Send<Resp>& send) {
  return [&send](v1::TicketEvent event) {
    Resp response;
    *response.mutable_event() = std::move(event);
    return send(response);
  };
}

}  // namespace

::qo::Status Relay(Engine& engine, const Context& ctx,
                   const Submitted& submitted, bool no_wait,
                   const std::function<::qo::Status(v1::TicketEvent)>& send) {
  v1::TicketEvent first;
  first.set_warning(submitted.warning);
  if (submitted.result) {
    *first.mutable_result() = *submitted.result;
    return send(std::move(first));
  }
  *first.mutable_ticket() = *submitted.ticket;
  QO_TRY(send(std::move(first)));
  if (no_wait) return Ok();
  QO_ASSIGN_OR_RETURN(v1::TicketResult result,
                      engine.Wait(ctx, submitted.ticket->id()));
  v1::TicketEvent last;
  *last.mutable_result() = std::move(result);
  return send(std::move(last));
}

::qo::Status TicketAPI::ReleaseSecret(
    const Context& ctx, const v1::ReleaseSecretRequest& req,
    const Send<v1::ReleaseSecretResponse>& send) {
  QO_ASSIGN_OR_RETURN(Submitted submitted, e_->ReleaseSecret(ctx, req));
  return Relay(*e_, ctx, submitted, req.no_wait(), Wrapped(send));
}

::qo::Status TicketAPI::Submit(const Context& ctx, const v1::SubmitRequest& req,
                               const Send<v1::SubmitResponse>& send) {
  QO_ASSIGN_OR_RETURN(Submitted submitted, e_->Submit(ctx, req));
  return Relay(*e_, ctx, submitted, req.no_wait(), Wrapped(send));
}

::qo::Status TicketAPI::WatchTicket(
    const Context& ctx, const v1::WatchTicketRequest& req,
    const Send<v1::WatchTicketResponse>& send) {
  QO_ASSIGN_OR_RETURN(v1::Ticket ticket, e_->Ticket(req.id()));
  auto relay = Wrapped(send);
  v1::TicketEvent first;
  *first.mutable_ticket() = std::move(ticket);
  QO_TRY(relay(std::move(first)));
  QO_ASSIGN_OR_RETURN(v1::TicketResult result, e_->Wait(ctx, req.id()));
  v1::TicketEvent last;
  *last.mutable_result() = std::move(result);
  return relay(std::move(last));
}

Result<v1::ListTicketsResponse> TicketAPI::ListTickets(
    const Context&, const v1::ListTicketsRequest&) {
  std::vector<account::Aside> aside;
  QO_ASSIGN_OR_RETURN(std::vector<v1::Ticket> all, e_->Tickets(&aside));
  v1::ListTicketsResponse response;
  for (v1::Ticket& t : all) *response.add_tickets() = std::move(t);
  daemon::SetAside(response, account::Files(aside));
  return response;
}

Result<v1::ShowTicketResponse> TicketAPI::ShowTicket(
    const Context& ctx, const v1::ShowTicketRequest& req) {
  QO_ASSIGN_OR_RETURN(v1::Ticket ticket, e_->ShowTicket(ctx, req.id()));
  v1::ShowTicketResponse response;
  *response.mutable_ticket() = std::move(ticket);
  return response;
}

Result<v1::CancelTicketResponse> TicketAPI::CancelTicket(
    const Context& ctx, const v1::CancelTicketRequest& req) {
  QO_ASSIGN_OR_RETURN(v1::Ticket ticket,
                      e_->CancelTicket(ctx, req.id(), req.reason()));
  v1::CancelTicketResponse response;
  *response.mutable_ticket() = std::move(ticket);
  return response;
}

Result<v1::ForgetTicketResponse> TicketAPI::ForgetTicket(
    const Context&, const v1::ForgetTicketRequest& req) {
  QO_TRY(e_->ForgetTicket(req.id()));
  return v1::ForgetTicketResponse();
}

}  // namespace qo::engine
