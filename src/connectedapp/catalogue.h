// The connected-app catalogue: the six app templates with their fields and
// layouts, and the tables the validator consults (patterns, session-tag
// rules, layout part refusals, the AWS item policies and the per-cloud rules
// of OIDC apps). Built on first use and kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/reason.h"
#include "base/result.h"
#include "connectedapp/appmodel.h"
#include "connectedapp/layout.h"
#include "quellora/enclaveservices/connectedapp/v1/oidc_layout.pb.h"
#include "quellora/enclaveservices/connectedapp/v1/saml2_layout.pb.h"

namespace qo::connectedapp {

namespace cav1 = quellora::enclaveservices::connectedapp::v1;

// AWS's names, under its web domain.
inline constexpr std::string_view kAWSNamespace = "https://aws.amazon.com";
inline constexpr std::string_view kAWSRolesClaim = "https://aws.amazon.com/roles";
inline constexpr std::string_view kAWSSourceIdentityClaim =
    "https://aws.amazon.com/source_identity";
inline constexpr std::string_view kAWSTagsClaim = "https://aws.amazon.com/tags";
inline constexpr std::string_view kAWSRoleAttribute =
    "https://aws.amazon.com/SAML/Attributes/Role";
inline constexpr std::string_view kAWSRoleSessionNameAttribute =
    "https://aws.amazon.com/SAML/Attributes/RoleSessionName";
inline constexpr std::string_view kAWSSessionDurationAttribute =
    "https://aws.amazon.com/SAML/Attributes/SessionDuration";
inline constexpr std::string_view kAWSPrincipalTagPrefix =
    "https://aws.amazon.com/SAML/Attributes/PrincipalTag:";
inline constexpr std::string_view kAWSSAMLAudience =
    "https://signin.aws.amazon.com/saml";
inline constexpr std::string_view kTokenIDTagKey = "QuelloraTokenId";

inline constexpr int64_t kMinute = 60'000'000'000;
inline constexpr size_t kMaxSessionTagKeyChars = 128;
inline constexpr size_t kMaxSessionTagValueChars = 256;
inline constexpr size_t kMaxSessionTags = 50;

struct FieldSpec {
  std::string name;
  std::string label;
  appmodel::FieldType type = appmodel::kTypeString;
  bool repeatable = false;
  bool required = false;
  std::vector<appmodel::Source> sources;
  std::vector<cav1::Requester> requesters;
  int64_t min = 0;  // nanoseconds, for a duration field
  int64_t max = 0;
  std::vector<std::string> choices;
};

struct Repeatable {
  std::string field;
  std::string attribute_prefix;
  std::vector<std::string> claim_path;
  bool wrap = false;
};

struct AppTemplate {
  std::string identifier;
  std::string title;
  int protocol = appmodel::kProtocolSAML2;
  std::vector<std::string> signing_algorithms;
  std::vector<FieldSpec> fields;
  std::optional<cav1::SAML2Layout> saml2_layout;
  std::optional<cav1::OIDCLayout> oidc_layout;
  std::vector<Repeatable> repeatables;
};

// The six templates: Generic SAML, AWS (SAML), Generic OIDC, AWS (OIDC),
// Google Cloud, Microsoft Entra ID.
const std::vector<AppTemplate>& Catalogue();
const AppTemplate* FindTemplate(std::string_view identifier);

// The session-tag rules: length in code points, then the characters, then
// the "aws:" prefix AWS reserves.
struct TagRefusals {
  reason::Refusal too_long;
  reason::Refusal chars;
  reason::Refusal reserved;
};
extern const TagRefusals kTagKeyRefusals;
extern const TagRefusals kTagValueRefusals;
// [\p{L}\p{Zs}\p{N}_.:/=+\-@]+
bool IsSessionTagText(std::string_view text);
Status CheckSessionTagKey(std::string_view key);
Status CheckSessionTagValue(std::string_view value);

// One rule of an item policy: which key paths it takes, whether exactly one
// item must match it, and the name of its check (which the validator runs).
struct ItemRule {
  enum class Match { kExactly, kFirstElement, kPrefix, kPath };
  Match match;
  std::vector<std::string> key;  // the attribute name, or the claim path
  bool one = false;
  std::string check;
};
struct ItemPolicy {
  std::vector<ItemRule> rules;
  reason::Refusal count;
  reason::Refusal other;
  size_t tag_limit = 0;
  // Whether the rule takes an item at this key path (an attribute's name
  // is a path of one element).
  static bool Matches(const ItemRule& rule, const std::vector<std::string>& path);
  // The first rule that takes the path, or nullptr.
  const ItemRule* RuleFor(const std::vector<std::string>& path) const;
};
const ItemPolicy& AWSSAML2Items();
const ItemPolicy& AWSOIDCItems();
// AWS's top-level claims, in order.
const std::vector<std::string>& AWSTopClaims();

struct DurationRule {
  int64_t lower = 0;
  int64_t upper = 0;
  const DurationSet* set = nullptr;
};
struct CloudField {
  std::string name;
  Status (*check)(std::string_view);
};
struct OIDCCloud {
  appmodel::Mode mode;
  bool derived_subject = false;
  bool exchange_window = false;
  std::optional<DurationRule> client_duration;
  std::optional<int64_t> most_lifetime;
  const ItemPolicy* items = nullptr;
  Status (*audience_check)(std::string_view) = nullptr;
  std::vector<CloudField> fixed_fields;
};
// The rules of an OIDC mode, or nullptr for a SAML mode.
const OIDCCloud* OIDCCloudOf(appmodel::Mode mode);

// Fixed refusals the validator raises.
const Error& AWSTagShape();
const Error& DurationInvalid();
const Error& EverySignInSets();
extern const reason::Refusal kAWSRoleSessionNameRefusal;
extern const reason::Refusal kTooManyTags;
extern const reason::Refusal kFieldMustBeFixed;

}  // namespace qo::connectedapp
