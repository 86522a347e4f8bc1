// Printing what a ticket released: a created or deleted record, a released
// output (by its function's printer), or a secret.
#pragma once

#include <string_view>

#include "base/result.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"

namespace qo::commands {

namespace qodaemon = ::dadovizorevorire::qodaemon::v1;

// Any result of a watched or submitted ticket; an ended ticket becomes the
// command's error.
Status PrintResult(frame::Invocation& inv, std::string_view function,
                   const qodaemon::TicketResult& result);
// A released output, by the function that made it; a function without a
// printer of its own prints one standard Base64 line, or {"output": ...}.
Status PrintOutput(frame::Invocation& inv, std::string_view function,
                   std::string_view output);
// A released secret (the --out file, {"value": ...} or raw on stdout), or
// the end of a ticket that released none.
Status PrintSecret(frame::Invocation& inv, const qodaemon::TicketResult* result);
// "Profile %s has AWS credentials for %s until %s." (or its JSON form).
Status PrintAWSSession(frame::Invocation& inv, const qodaemon::AWSSession& session);

// The line that names what a ticket is about in listings.
std::string TicketWhat(const qodaemon::Ticket& ticket);

}  // namespace qo::commands
