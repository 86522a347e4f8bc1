// The printers of a certificate that the daemon's agent serves, shared by
// the ssh-agent commands and the ticket result printer.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "dadovizorevorire/qodaemon/v1/daemon_service.pb.h"
#include "frame/invocation.h"
#include "quellora/enclaveservices/ssh/v2/lifetime.pb.h"

namespace qo::commands {

// {account, key_fingerprint, principal, principals, valid_before (UTC)}.
Json SSHCertJSON(const ::dadovizorevorire::qodaemon::v1::SSHCertificate& cert);

// The object with --output json; else "The qo agent serves a certificate
// from %s until %s." and "It logs in as %s.".
Status PrintSSHAgentCert(
    frame::Invocation& inv,
    const ::dadovizorevorire::qodaemon::v1::SSHCertificate& cert);

// A principal's certificate lifetime as qo ssh-agent cert offers it.
struct CertWindow {
  bool fixed = false;
  Duration def{};
  Duration min{};
  Duration max{};
};

// The window of a principal's lifetime: a fixed value, or a range whose
// default is moved to its low end when it lies outside; anything else
// fails with "the principal sets no certificate lifetime".
Result<CertWindow> WindowOf(
    const ::quellora::enclaveservices::ssh::v2::Lifetime& lifetime);

// Refuses a duration the window does not allow, naming the principal by
// its display path.
Status CheckCertDuration(const CertWindow& window, Duration d,
                         std::string_view display);

}  // namespace qo::commands
