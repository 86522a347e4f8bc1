// The AWS Security Token Service calls qo makes, over the query protocol:
// the two unsigned assume-role calls that trade a released sign-in for
// temporary credentials, and the signed GetWebIdentityToken. Also which
// failures may pass on another attempt, and how long a sign-in stays usable.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "aws/query.h"
#include "aws/sigv4.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "frame/http.h"

namespace qo::aws {

// Temporary credentials; the secret parts are wiped when the value goes.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  Time expiration{};

  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials(Credentials&&) = default;
  Credentials& operator=(const Credentials&) = default;
  Credentials& operator=(Credentials&&) = default;
  ~Credentials();

  // {access_key_id, secret_access_key, session_token, expiration}, the
  // expiration in RFC 3339 with its fraction when not zero.
  Json ToJson() const;
  static Result<Credentials> FromJson(const Json& json);
};

// Where the calls go.
struct STS {
  std::string region;    // "us-east-2" when empty
  std::string endpoint;  // replaces https://sts.<region>.amazonaws.com/
  std::shared_ptr<http::RequestSender> http;  // none: a new client
  std::string user_agent;  // the program's, with " app/qo#<version>"
};

// The AWS error an answer carried.
struct APIError {
  std::string code;
  std::string message;
  int status = 0;
};
// An answer with a failing HTTP status and no AWS error.
struct HTTPStatusError {
  int status = 0;
};
// The call got no answer at all.
struct TransportError {};

// The program's User-Agent with the application identifier the AWS calls
// carry: " app/qo#<agent version>".
std::string AppUserAgent();

// The STS endpoint for the settings; a region that is not a host label is
// refused ("the STS region %q is not an AWS region name").
Result<std::string> Endpoint(const STS& sts);
// Whether the text may name an AWS region: one DNS label of lower-case
// letters, digits and inner dashes.
bool IsRegionName(std::string_view region);

// POSTs the form (Version added) and gives the answer's body (at most
// 1 MiB); signed with `keys` when given. Failures carry APIError,
// HTTPStatusError or TransportError.
Result<std::string> Call(const Context& ctx, const STS& sts, Form form,
                         const SigningKeys* keys, Time now);

Result<Credentials> AssumeRoleWithSAML(const Context& ctx, const STS& sts,
                                       std::string_view role_arn,
                                       std::string_view provider_arn,
                                       Duration duration,
                                       std::string_view saml_xml);
// The JWT's AWS source identity becomes the session name; a token without
// one is refused before anything is sent.
Result<Credentials> AssumeRoleWithWebIdentity(const Context& ctx, const STS& sts,
                                              std::string_view role_arn,
                                              Duration duration,
                                              std::string_view jwt);
// The same call for a web identity token of the AWS configuration: the
// session name is given, no source identity is needed.
Result<Credentials> AssumeRoleWithWebIdentityAs(const Context& ctx,
                                                const STS& sts,
                                                std::string_view role_arn,
                                                std::string_view session_name,
                                                std::string_view jwt);

// The AWS source identity claim of a JWT: "the app's token is not a JWT",
// "decoding the app's token: %w", "the app's token carries no AWS source
// identity".
Result<std::string> SourceIdentity(std::string_view jwt);

// Another attempt may succeed: a throttling or IdP error code, a status
// from 500 or 429, or no answer at all.
bool Retryable(const Error& error);

// The earliest NotOnOrAfter of a SAML document; zero when there is none or
// the document does not parse.
Time SAMLExpiry(std::string_view document);
// The exp claim of a JWT; zero when it cannot be read or is zero.
Time TokenExpiry(std::string_view token);

// Reads the credentials of an assume-role answer: "%s returned no
// credentials" without keys or expiration.
Result<Credentials> ReadCredentials(std::string_view call, std::string_view answer);

// The text of the first element of an XML answer with that local name;
// empty when there is none or the answer does not parse.
std::string ExtractElement(std::string_view answer, std::string_view name);

}  // namespace qo::aws
