// qo azure: profiles of Microsoft Entra ID apps, the sign-in that loads a
// profile's JWT into its token file and signs az in, the variables for the
// Azure SDKs and Terraform, one access token, and the logout.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"

namespace qo::commands {

// The JSON row of a session: profile, account, tenant_id, client_id,
// token_file, expires.
Json AzureSessionOf(const ::dadovizorevorire::qodaemon::v1::AzureSession& session);

// The session's printout (with "az_signed_in" in JSON).
Status PrintAzureSession(frame::Invocation& inv,
                         const ::dadovizorevorire::qodaemon::v1::AzureSession& session,
                         bool signed_in);

// The rows of undeleted token files ("retrying" unless no daemon runs).
Json UndeletedTokenFilesJSON(
    const frame::Invocation& inv,
    const google::protobuf::RepeatedPtrField<
        ::dadovizorevorire::qodaemon::v1::UndeletedTokenFile>& files);

}  // namespace qo::commands
