// The printers of a certificate that the daemon's agent serves, shared by
// the ssh-agent commands and the ticket result printer.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"

namespace qo::commands {

// {account, key_fingerprint, principal, principals, valid_before (UTC)}.
Json SSHCertJSON(const ::dadovizorevorire::qodaemon::v1::SSHCertificate& cert);

// The object with --output json; else "The qo agent serves a certificate
// from %s until %s." and "It logs in as %s.".
Status PrintSSHAgentCert(
    frame::Invocation& inv,
    const ::dadovizorevorire::qodaemon::v1::SSHCertificate& cert);

}  // namespace qo::commands
