#include "engine/ssh/certs.h"

#include <chrono>
#include <limits>

#include "frame/termtext.h"
#include "ssh/keys.h"

namespace qo::engine::sshcerts {
namespace {

constexpr std::chrono::seconds kMaxBackDating{60};
// An end further away than this is no end.
constexpr std::chrono::seconds kNoEnd{std::numeric_limits<uint32_t>::max()};

}  // namespace

Result<Window> CertWindow(Time now, Duration duration) {
  if (duration <= Duration::zero()) {
    return Fail(Error::Rpc(Code::kInvalidArgument,
                           "a certificate needs a duration"));
  }
  auto half = std::chrono::floor<std::chrono::seconds>(duration / 2);
  auto back = std::min<std::chrono::seconds>(kMaxBackDating, half);
  Time start = std::chrono::floor<std::chrono::seconds>(now) - back;
  return Window{start, start + duration};
}

Result<ssh::Certificate> ParseCert(std::string_view line) {
  Result<ssh::AuthorizedKey> parsed = ssh::ParseAuthorizedKey(line);
  if (!parsed) {
    return Fail(Wrap(std::move(parsed).error(), "reading the certificate"));
  }
  if (parsed->key) {
    return Failf("the server returned a plain key, not a certificate");
  }
  Result<ssh::Certificate> cert = ssh::ParseCertificate(parsed->blob);
  if (!cert) return Fail(Wrap(std::move(cert).error(), "reading the certificate"));
  return cert;
}

CertTime FarFuture() {
  using namespace std::chrono;
  return CertTime(sys_days(year(9999) / December / 31));
}

CertTime ValidBefore(const ssh::Certificate& cert) {
  auto far = FarFuture().time_since_epoch().count();
  if (cert.valid_before > static_cast<uint64_t>(far)) return FarFuture();
  return CertTime(std::chrono::seconds(cert.valid_before));
}

Status CheckCert(const ssh::Certificate& cert, std::string_view key_blob,
                 Time now) {
  if (cert.cert_type != ssh::kUserCert) {
    return Failf("the server returned a host certificate, not a user certificate");
  }
  if (cert.key.blob != key_blob) {
    return Failf(
        "the server returned a certificate for key {}, not for this "
        "account's key {}",
        ssh::Fingerprint(cert.key.blob), ssh::Fingerprint(key_blob));
  }
  if (cert.principals.empty()) {
    return Failf("the server returned a certificate that names no principal");
  }
  CertTime end = ValidBefore(cert);
  CertTime second = std::chrono::floor<std::chrono::seconds>(now);
  if (cert.valid_before == ssh::kCertForever || end - second > kNoEnd) {
    return Failf("the server returned a certificate with no end");
  }
  if (second >= end) {
    return Failf(
        "the approval came after the certificate's window ended. Request a "
        "new one with qo ssh-agent cert");
  }
  return Ok();
}

std::optional<uint32_t> ServeLifetime(CertTime end, Time now) {
  CertTime second = std::chrono::floor<std::chrono::seconds>(now);
  if (end - second > kNoEnd) return std::numeric_limits<uint32_t>::max();
  // Close enough to now for nanoseconds.
  auto left = std::chrono::floor<std::chrono::seconds>(Time(end) - now);
  if (left < std::chrono::seconds(1)) return std::nullopt;
  return static_cast<uint32_t>(left.count());
}

std::string AgentComment(std::string_view principal) {
  return "qo " + termtext::Clean(principal);
}

}  // namespace qo::engine::sshcerts
