// What a client of an OIDC connected app needs besides the sign-in itself:
// an app record read into its kind and the fixed values a cloud exchange
// needs, the limits of the token lifetime, the claims of a JWT (unchecked),
// and the trade of an Entra ID app's JWT for an Entra access token.
//
// Nothing here keeps state or starts tasks; the exchange is the one HTTP call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "connectedapp/appmodel.h"
#include "frame/http.h"
#include "integrations/accounts.h"
#include "quellora/issuance/v1/attested.pb.h"

namespace qo::oidcappclient {

namespace cav1 = ::quellora::enclaveservices::connectedapp::v1;

// The public cloud's Entra ID sign-in host.
inline constexpr std::string_view kDefaultEntraURL =
    "https://login.microsoftonline.com";
// The audience Entra ID requires of federated tokens it trades.
inline constexpr std::string_view kEntraAudience = "api://AzureADTokenExchange";
// AWS's role claim and source-identity claim.
inline constexpr std::string_view kAWSRoleClaim =
    "https://aws.amazon.com/roles";
inline constexpr std::string_view kAWSSourceIdentityClaim =
    "https://aws.amazon.com/source_identity";
// The most of an answer's body that is read.
inline constexpr size_t kMaxBody = 1 << 20;

// The lifetime limits of an app: the field the sign-in input sets and its
// range, default and whether it is fixed.
using Duration = integrations::DurationLimits;

struct GenericApp {
  std::string audience;
};
struct AWSApp {
  std::string role_arn;
};
struct GCPApp {
  std::string audience;
  std::string service_account;
};
struct AzureApp {
  std::string tenant_id;
  std::string client_id;
};

struct App {
  std::string name;
  std::string title;
  appmodel::Mode mode = appmodel::kModeGenericOIDC;
  std::string issuer;
  std::string subject;
  std::optional<Json> claims;  // generic apps: the fixed "claims" object
  Duration duration;
  cav1::ConnectedAppParams params;
  std::optional<GenericApp> generic;
  std::optional<AWSApp> aws;
  std::optional<GCPApp> gcp;
  std::optional<AzureApp> azure;

  // "%s is outside this connected app's limits: whole minutes from %s to %s"
  // unless d is whole minutes within the limits.
  Status CheckDuration(::qo::Duration d) const;
  // The title, else the kind's display name.
  std::string ProviderName() const;
};

// The payload members read here; others are ignored.
struct Claims {
  std::string jti;
  std::string aud;
  int64_t exp = 0;
  std::string source_identity;
};

struct EntraToken {
  std::string token_type;
  int64_t expires_in = 0;
  std::string access_token;
};

struct Clouds {
  std::shared_ptr<http::RequestSender> http;  // none: the default client
  std::string entra_url;                      // empty: kDefaultEntraURL
  std::function<Time()> now;                  // empty: the real clock

  Result<EntraToken> ExchangeAzure(const Context& ctx, const AzureApp& app,
                                   const std::vector<std::string>& scopes,
                                   std::string_view jwt) const;
};

// An HTTP answer outside 200-299: "HTTP %d: %s".
struct StatusError {
  int status = 0;
  std::string body;
};

Result<App> ReadApp(const ::quellora::issuance::v1::Attested* attested);
// Every string field whose value is fixed or a derived text, with it.
std::map<std::string, std::string> FixedTexts(const cav1::ConnectedAppParams& params);
Result<Duration> DurationOf(const cav1::ConnectedAppParams& params,
                            std::string_view name);
// "1 minute", "2 hours", "90 minutes".
std::string FormatDuration(::qo::Duration d);
Result<Claims> ParseClaims(std::string_view jwt);
// The time of an exp claim; "exp %d is out of range" past what a Time holds.
Result<Time> ExpTime(int64_t exp);
std::optional<std::string> EntraHint(int64_t code);
// The JWT and then each of its three segments replaced by "<JWT>".
std::string MaskJWT(std::string_view text, std::string_view jwt);

}  // namespace qo::oidcappclient
