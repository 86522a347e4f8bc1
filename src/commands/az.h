// The az tool driver: az signed in as the app's service principal with a
// profile's JWT on standard input, signed out of a client when its session
// goes, its failures made short with Entra hints, and the report of token
// files the daemon could not delete.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"

namespace qo::commands {

inline constexpr Sentinel kErrNoAz{"az is not on PATH"};

// Where az is: the search path, or for root only the fixed system folders.
Result<std::string> AzPath(frame::Invocation& inv);
// Runs az with `input` on standard input; a failure is "%w: %s" with the
// run's end and the telling lines of its output, in which `mask` (a JWT)
// shows as "<JWT>".
Status RunAz(frame::Invocation& inv, const std::string& path, std::string_view input,
             const std::vector<std::string>& args, std::string_view mask = {});
// The Entra error lines of az's output, else its ERROR lines, else the
// output trimmed; a line repeated right after itself counts once.
std::string AzReason(std::string_view output);
// Signs az in with the session's token file; `signed_in` tells whether it
// is. A missing az is a note, never an error.
Status SignInAz(frame::Invocation& inv,
                const ::dadovizorevorire::qodaemon::v1::AzureSession& session,
                bool* signed_in);
// Signs az out of each dropped session's client; warnings only.
void SignOutAz(frame::Invocation& inv,
               const std::vector<::dadovizorevorire::qodaemon::v1::AzureSession>& dropped);
// The error listing the token files left behind (none for no file).
std::optional<Error> UndeletedError(
    const frame::Invocation& inv, std::string_view profile,
    const std::vector<::dadovizorevorire::qodaemon::v1::UndeletedTokenFile>& files);

}  // namespace qo::commands
