// A service account's credential as the command's environment gives it, the
// account an in-process engine acts as, and the service account's status row.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "frame/invocation.h"
#include "frame/scope.h"
#include "signin/authn/credential.h"
#include "signin/authn/workload.h"

namespace qo::signin {

// What a service account's account record holds: nothing else is set.
struct ServiceAccountRecord {
  std::string id;  // the account id of the server URL and the qor id
  std::string env;
  std::string name;  // the qor id
  std::string server_url;
};

// The only account an in-process engine acts as when QO_SERVICE_ACCOUNT is
// set: its record, its credential, and, for a workload binding, what to run
// (once) when the server refuses the credential.
struct ServiceAccount {
  ServiceAccountRecord record;
  std::shared_ptr<authn::Credential> credential;
  std::function<void()> refused;
};

// The newest provider token a binding's source gave, for the refusal hint.
class ProviderToken {
 public:
  // A source that keeps every token `source` gives before handing it on.
  authn::TokenSource Keep(authn::TokenSource source);
  std::string Token() const;
  // Explains a refused provider token on the invocation's standard error:
  // its iss, sub, aud and exp claims, or that it is no JWT.
  void Hint(const frame::System& sys) const;

 private:
  mutable std::mutex mu_;
  std::string token_;
};

// The credential read for one invocation.
struct ServiceAccountCredential {
  std::string qor;
  std::string sign_in;  // "key (env)", "key (file)", "binding (...)"
  std::shared_ptr<authn::Credential> credential;
  std::shared_ptr<ProviderToken> provider;  // a binding's only
};

// Reads the credential from QO_SERVICE_ACCOUNT_KEY, _KEY_FILE and _KEY_ID, or
// a binding from QO_IDENTITY_PROVIDER, QO_PROVIDER_TOKEN_FILE,
// QO_PROVIDER_TOKEN_ENV, QO_ID_TOKEN and QO_PROVIDER_AUDIENCE.
Result<ServiceAccountCredential> ReadServiceAccount(const Context& ctx, std::string_view qor,
                                                    const authn::Getenv& getenv);
Result<ServiceAccountCredential> ReadBinding(const Context& ctx, std::string_view qor,
                                             const authn::Getenv& getenv);

// The invocation's credential: read at the first call, then the same result
// (success or failure) for the rest of the invocation.
Result<ServiceAccountCredential> InvocationServiceAccount(frame::Invocation& inv);

// The account id of a server URL and a user id (the account book's).
using AccountIDFunc =
    std::function<std::string(std::string_view server_url, std::string_view user_id)>;

// What the in-process engine acts as: the credential, the environment's
// server and the account record built from them.
Result<std::shared_ptr<const ServiceAccount>> EngineServiceAccount(
    frame::Invocation& inv, const scope::Paths& paths, const AccountIDFunc& account_id);

// The status row's service-account part: exactly one of the two is set.
struct ServiceAccountRowPart {
  std::string sign_in;
  std::string error;
};
ServiceAccountRowPart ServiceAccountRow(frame::Invocation& inv);

}  // namespace qo::signin
