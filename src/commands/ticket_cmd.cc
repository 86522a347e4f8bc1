// qo vault ticket list, show, watch and cancel: the approval tickets that
// the identity's daemon keeps.

#include "commands/results.h"
#include "commands/runs.h"
#include "commands/table.h"
#include "daemon/aside.h"
#include "daemon/backend.h"
#include "frame/humantime.h"
#include "frame/scope.h"
#include "frame/termtext.h"
#include "frame/waiting.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

Time TimeOf(const google::protobuf::Timestamp& ts) {
  return Time(std::chrono::seconds(ts.seconds()) +
              std::chrono::nanoseconds(ts.nanos()));
}

Time NowOf(const Invocation& inv) {
  return inv.sys->now ? inv.sys->now() : Time(std::chrono::system_clock::now().time_since_epoch());
}

// Passes a watch stream through, keeping the function of the ticket it
// names, so the result is printed by that function's printer.
class TicketNamer {
 public:
  explicit TicketNamer(rpc::Stream<qodaemon::WatchTicketResponse>& stream)
      : stream_(stream) {}
  bool Receive() {
    if (!stream_.Receive()) return false;
    const qodaemon::TicketEvent& event = stream_.Msg().event();
    if (event.has_ticket()) function_ = event.ticket().function();
    return true;
  }
  const qodaemon::WatchTicketResponse& Msg() const { return stream_.Msg(); }
  std::optional<Error> Err() const { return stream_.Err(); }
  void Close() { stream_.Close(); }
  const std::string& function() const { return function_; }

 private:
  rpc::Stream<qodaemon::WatchTicketResponse>& stream_;
  std::string function_;
};

}  // namespace

Status RunTicketList(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(qodaemon::ListTicketsResponse listed,
                      client->API().Call<qodaemon::ListTicketsResponse>(
                          inv.ctx, "ListTickets", qodaemon::ListTicketsRequest()));
  std::string aside = daemon::AsideLine("tickets", daemon::AsideOf(listed));
  if (!aside.empty()) QO_TRY(termtext::Fprintf(inv.Err(), "{}\n", aside));
  if (inv.json) {
    Json rows = Json::array();
    for (const qodaemon::Ticket& t : listed.tickets()) {
      rows.push_back(frame::TicketJSON(t));
    }
    return inv.PrintJSON(rows);
  }
  if (listed.tickets().empty()) {
    return termtext::Fprintf(inv.Out(), "qo holds no request.\n");
  }
  Time now = NowOf(inv);
  std::vector<std::vector<std::string>> rows{{"ID", "STATE", "SUBMITTED", "WHAT"}};
  for (const qodaemon::Ticket& t : listed.tickets()) {
    rows.push_back({t.id(), t.state(),
                    humantime::Local(now, TimeOf(t.submitted_at())),
                    TicketWhat(t)});
  }
  return PrintTable(inv.Out(), rows);
}

Status RunTicketShow(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::ShowTicketRequest request;
  request.set_id(args[0]);
  QO_ASSIGN_OR_RETURN(qodaemon::ShowTicketResponse shown,
                      client->API().Call<qodaemon::ShowTicketResponse>(
                          inv.ctx, "ShowTicket", request));
  const qodaemon::Ticket& t = shown.ticket();
  if (inv.json) return inv.PrintJSON(frame::TicketJSON(t));
  Writer& out = inv.Out();
  QO_TRY(termtext::Fprintf(out, "id         {}\n", t.id()));
  QO_TRY(termtext::Fprintf(out, "state      {}\n", t.state()));
  if (!t.reason().empty()) {
    QO_TRY(termtext::Fprintf(out, "reason     {}\n", t.reason()));
  }
  QO_TRY(termtext::Fprintf(out, "what       {}\n", TicketWhat(t)));
  QO_TRY(termtext::Fprintf(out, "account    {}\n", t.account()));
  QO_TRY(termtext::Fprintf(out, "submitted  {}\n",
                           humantime::At(NowOf(inv), TimeOf(t.submitted_at()))));
  if (!t.flow_id().empty()) {
    QO_TRY(termtext::Fprintf(out, "flow       {}\n", t.flow_id()));
  }
  if (t.state() == "released") {
    QO_TRY(termtext::Fprintf(
        inv.Err(), "Run {} to collect the result.\n",
        scope::TicketCommand(inv.machine, "vault ticket watch {ticket}",
                             t.id())));
  }
  return Ok();
}

Status RunTicketWatch(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::WatchTicketRequest request;
  request.set_id(args[0]);
  QO_ASSIGN_OR_RETURN(
      rpc::Stream<qodaemon::WatchTicketResponse> stream,
      client->API().CallStream<qodaemon::WatchTicketResponse>(
          inv.ctx, "WatchTicket", request));
  TicketNamer namer(stream);
  inv.no_wait = false;
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      frame::AwaitTicket(inv, namer, [](const qodaemon::WatchTicketResponse& m) {
        return m.event();
      }));
  return PrintResult(inv, namer.function(), result);
}

Status RunTicketCancel(Invocation& inv, Args args) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::CancelTicketRequest request;
  request.set_id(args[0]);
  request.set_reason(inv.reason);
  QO_ASSIGN_OR_RETURN(qodaemon::CancelTicketResponse answer,
                      client->API().Call<qodaemon::CancelTicketResponse>(
                          inv.ctx, "CancelTicket", request));
  if (inv.json) return inv.PrintJSON(frame::TicketJSON(answer.ticket()));
  return termtext::Fprintf(inv.Out(), "Request {} is {}.\n", answer.ticket().id(),
                           answer.ticket().state());
}

}  // namespace qo::commands
