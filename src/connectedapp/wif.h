// Workload-identity rules: the shape of OIDC subjects and audiences, which
// cloud owns an audience, extra claim names, cloud identifiers, the plain-text
// rule and the JWT signing algorithms.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/reason.h"
#include "base/result.h"
#include "quellora/keys/v1/spec.pb.h"

namespace qo::wif {

inline constexpr size_t kMaxAudienceBytes = 1024;
inline constexpr size_t kMaxSubjectBytes = 255;
inline constexpr size_t kMaxClaimNameBytes = 64;
inline constexpr char32_t kBrailleBlank = 0x2800;
inline constexpr uint32_t kRSASigningKeyBits = 2048;

// Signing algorithms each cloud accepts, in order.
inline constexpr std::array<std::string_view, 2> kAWSSigningAlgs = {"ES256",
                                                                    "ES384"};
inline constexpr std::array<std::string_view, 1> kGCPSigningAlgs = {"ES256"};
inline constexpr std::array<std::string_view, 1> kAzureSigningAlgs = {"RS256"};

// The audience AWS STS takes for web identity federation.
inline constexpr std::string_view kAWSAudience = "sts.amazonaws.com";
// Microsoft Entra ID's token-exchange audiences: global, US Government, China.
inline constexpr std::array<std::string_view, 3> kAzureAudiences = {
    "api://AzureADTokenExchange", "api://AzureADTokenExchangeUSGov",
    "api://AzureADTokenExchangeChina"};
inline constexpr std::string_view kGCPIAMHost = "iam.googleapis.com";
inline constexpr std::string_view kGCPServiceAccountDomain =
    "iam.gserviceaccount.com";
// The prefix of AWS's own claim names.
inline constexpr std::string_view kAWSClaimNamespace = "https://aws.amazon.com/";

// The JWT algorithm names of the key-spec registry, in order.
inline constexpr std::array<std::string_view, 7> kRegistryAlgorithms = {
    "ES256", "ES384", "EdDSA", "ML-DSA-44", "ML-DSA-65", "ML-DSA-87", "RS256"};

// A group of refusals of one claim text (audience, subject).
struct ClaimTextRefusals {
  reason::Refusal missing;
  reason::Refusal spaces;
  reason::Refusal too_long;
  reason::Refusal not_plain;
};
extern const ClaimTextRefusals kAudienceRefusals;
extern const ClaimTextRefusals kSubjectRefusals;

// Valid UTF-8 whose every character is a letter, mark, number, punctuation,
// symbol or space separator, and none is default-ignorable or U+2800.
bool PlainText(std::string_view text);
bool ReservedClaimName(std::string_view name);
// "AWS", "Google Cloud", "Microsoft Entra ID" or empty.
std::string_view AudienceCloud(std::string_view audience);

Status ValidateClaimText(const ClaimTextRefusals& group, std::string_view value,
                         size_t limit);
Status ValidateGenericAudience(std::string_view audience);
Status ValidateGenericSubject(std::string_view subject);
Status ValidateDerivedSubject(std::string_view subject);
Status ValidateAWSRoleARN(std::string_view arn);
Status ValidateGCPProjectNumber(std::string_view value);
Status ValidateGCPPoolID(std::string_view value);
Status ValidateGCPProviderID(std::string_view value);
Status ValidateGCPServiceAccount(std::string_view value);
Status ValidateAzureTenantID(std::string_view value);
Status ValidateAzureClientID(std::string_view value);
Status ValidateGCPAudience(std::string_view audience);
Status ValidateExtraClaimName(std::string_view name);

struct GCPProvider {
  std::string project_number;
  std::string pool_id;
  std::string provider_id;
};
// The three parts of a Google Cloud pool provider name, or nullopt.
std::optional<GCPProvider> GCPAudienceProvider(std::string_view audience);

// The 8-4-4-4-12 form of a token ID's first 32 bytes when they are all hex
// digits; the empty text otherwise (the caller then sends no correlation ID:
// anything else would put raw token bytes into a header).
std::string AzureCorrelationID(std::string_view token_id);

// A fresh key specification for a JWT algorithm name, or nullopt.
std::optional<quellora::keys::v1::Spec> KeySpecOf(std::string_view algorithm);

// Whole-string matchers of the rules above.
bool IsDerivedSubject(std::string_view value);   // [0-9a-f]{64}
bool IsGCPProjectNumber(std::string_view value);  // [1-9][0-9]{0,19}
bool IsGCPID(std::string_view value);             // [a-z0-9-]{4,32}
bool IsLowercaseGUID(std::string_view value);
bool IsGCPServiceAccount(std::string_view value);

// The fixed refusals no operation here raises.
const Error& FreeFormRefused();
const Error& CreateAuthoritySetsFreeForm();

}  // namespace qo::wif
