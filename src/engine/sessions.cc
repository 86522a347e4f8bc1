// Sessions and DPoP keys: the key of each person account, the session
// credential handed to the token source, the refresh shortly before a
// session ends, the end of a sign-in on the server, and the service
// account's tokens.

#include <unistd.h>

#include "engine/engine.h"

namespace qo::engine {
namespace {

constexpr std::string_view kUnavailableText = "no hardware key store: ";

}  // namespace

bool RefreshDue(const account::Record& record, Time now) {
  if (record.refresh.empty()) return false;
  return !(now + std::chrono::minutes(2) < record.session_expires);
}

std::string UnavailableCause(const Error& error) {
  const std::string& text = error.Text();
  size_t at = text.rfind(kUnavailableText);
  if (at == std::string::npos) return text;
  return text.substr(at + kUnavailableText.size());
}

std::string DeviceName(std::string_view host_name) {
  std::string name;
  for (char c : host_name) {
    if (name.size() == 63) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  if (name.empty()) return "computer";
  return name;
}

std::string Platform() {
#if defined(__x86_64__)
  return "linux/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/unknown";
#endif
}

bool Engine::IsServiceAccount(const account::Record& record) const {
  return opts_.service_account && opts_.service_account->record.id == record.id;
}

Result<account::Record> Engine::Pick(std::string_view selector,
                                     std::string_view env) {
  if (opts_.service_account) return opts_.service_account->record;
  return book_.Select(selector, env);
}

bool Engine::CredentialRefused(const Error&) { return false; }

Error Engine::RefusedServiceAccount(const account::Record& record) const {
  return Error::Rpc(
      Code::kUnauthenticated,
      fmt::format("the server refused the sign-in of service account {}",
                  record.name));
}

Result<std::shared_ptr<http::RequestSender>> Engine::AuthedFor(
    const account::Record& record, std::shared_ptr<http::RequestSender>) {
  return Fail(Error::Rpc(
      Code::kUnauthenticated,
      fmt::format("this computer no longer has the sign-in key of the "
                  "account: run qo auth login --env {} to sign in again",
                  record.env)));
}

std::string Engine::EndSignIn(const Context&, const account::Record&) {
  return "";
}

void Engine::DropDPoPKey(const account::Record&) {}

}  // namespace qo::engine
