// qo vault ticket list, show, watch and cancel: the approval tickets that
// the identity's daemon keeps.

#include "base/timefmt.h"
#include "commands/results.h"
#include "commands/runs.h"
#include "base/strings.h"
#include "commands/table.h"
#include "commands/ticket_namer.h"
#include "daemon/aside.h"
#include "daemon/backend.h"
#include "frame/humantime.h"
#include "frame/scope.h"
#include "frame/termtext.h"
#include "frame/waiting.h"
#include "rpc/error.h"
#include "tickets/ticket_id.h"

namespace qo::commands {
namespace {

using frame::Invocation;
using Args = std::span<const std::string>;

Time TimeOf(const google::protobuf::Timestamp& ts) {
  return TimeOfUnix(ts.seconds(), ts.nanos()).value_or(Time{});
}

Time NowOf(const Invocation& inv) {
  return inv.sys->now ? inv.sys->now() : Time(std::chrono::system_clock::now().time_since_epoch());
}

// A call of the daemon; its own answers reach the person as it said them,
// as the trust commands show them.
template <typename Resp, typename Req>
Result<Resp> Ask(const Invocation& inv, daemon::Client& client,
                 std::string_view name, const Req& request) {
  Result<Resp> got = client.API().Call<Resp>(inv.ctx, name, request);
  if (!got) return Fail(daemon::ServerAnswer(std::move(got).error()));
  return got;
}

// A ticket id is text: bytes that are not UTF-8, and an id that does not
// decode, are refused before the daemon is asked (or started).
Status CheckTicketId(std::string_view id) {
  if (!IsValidUtf8(id)) {
    return Failf("the ticket id is not valid UTF-8: give the id qo printed");
  }
  QO_TRY(tickets::ParseTicketID(id));
  return Ok();
}

}  // namespace

Status RunTicketList(Invocation& inv, Args) {
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  QO_ASSIGN_OR_RETURN(qodaemon::ListTicketsResponse listed,
                      Ask<qodaemon::ListTicketsResponse>(inv, *client, "ListTickets", qodaemon::ListTicketsRequest()));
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
  QO_TRY(CheckTicketId(args[0]));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::ShowTicketRequest request;
  request.set_id(args[0]);
  QO_ASSIGN_OR_RETURN(qodaemon::ShowTicketResponse shown,
                      Ask<qodaemon::ShowTicketResponse>(inv, *client, "ShowTicket", request));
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
  QO_TRY(CheckTicketId(args[0]));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::WatchTicketRequest request;
  request.set_id(args[0]);
  Result<rpc::Stream<qodaemon::WatchTicketResponse>> opened =
      client->API().CallStream<qodaemon::WatchTicketResponse>(
          inv.ctx, "WatchTicket", request);
  if (!opened) return Fail(daemon::ServerAnswer(std::move(opened).error()));
  rpc::Stream<qodaemon::WatchTicketResponse> stream = *std::move(opened);
  TicketNamer namer(inv, stream);
  inv.no_wait = false;
  QO_ASSIGN_OR_RETURN(
      qodaemon::TicketResult result,
      frame::AwaitTicket(inv, namer, [](const qodaemon::WatchTicketResponse& m) {
        return m.event();
      }));
  return PrintResult(inv, namer.function(), result);
}

Status RunTicketCancel(Invocation& inv, Args args) {
  QO_TRY(CheckTicketId(args[0]));
  QO_ASSIGN_OR_RETURN(daemon::Client * client, daemon::Local(inv));
  qodaemon::CancelTicketRequest request;
  request.set_id(args[0]);
  request.set_reason(inv.reason);
  QO_ASSIGN_OR_RETURN(qodaemon::CancelTicketResponse answer,
                      Ask<qodaemon::CancelTicketResponse>(inv, *client, "CancelTicket", request));
  if (inv.json) return inv.PrintJSON(frame::TicketJSON(answer.ticket()));
  return termtext::Fprintf(inv.Out(), "Request {} is {}.\n", answer.ticket().id(),
                           answer.ticket().state());
}

}  // namespace qo::commands
