// The rules the engine applies to an account's SSH certificates: the window
// it asks for, the checks of what the server returns, how long the agent
// serves it and under which comment.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "ssh/cert.h"

namespace qo::engine::sshcerts {

// The function reference of SSH certificate tickets.
inline constexpr std::string_view kMintUserCert = "quellora.ssh/mint-user-cert";
// The key-store prefix of the accounts' SSH keys.
inline constexpr std::string_view kKeyStorePrefix = "com.quellora.qo.ssh";

struct Window {
  Time valid_after;
  Time valid_before;
};

// The window of a certificate of `duration` asked for at `now`: back-dated
// by half the duration in whole seconds, at most 60 s, from the whole second
// of `now`. A duration of zero or less: invalid_argument "a certificate
// needs a duration".
Result<Window> CertWindow(Time now, Duration duration);

// One authorized_keys line of a certificate: "reading the certificate: %w",
// or "the server returned a plain key, not a certificate".
Result<ssh::Certificate> ParseCert(std::string_view line);

// Certificate ends are whole seconds, and may lie beyond what Time holds.
using CertTime = std::chrono::sys_seconds;

// 9999-12-31 00:00:00 UTC.
CertTime FarFuture();
// The certificate's end; a later one (or forever) is FarFuture.
CertTime ValidBefore(const ssh::Certificate& cert);

// Checks a released certificate against the account's key blob at `now`.
Status CheckCert(const ssh::Certificate& cert, std::string_view key_blob,
                 Time now);

// The agent lifetime in whole seconds of a certificate ending at `end`;
// nullopt when it has ended. Under one second left counts as ended, since a
// lifetime of 0 means none to an agent and would serve it for good.
std::optional<uint32_t> ServeLifetime(CertTime end, Time now);

// The agent comment: "qo " and the principal's display path, made safe for
// the terminals `ssh-add -l` prints it to.
std::string AgentComment(std::string_view principal);

}  // namespace qo::engine::sshcerts
