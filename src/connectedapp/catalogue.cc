#include "connectedapp/catalogue.h"

#include <unicode/uchar.h>

#include <array>
#include <functional>

#include "base/strings.h"
#include "connectedapp/refusals.h"
#include "connectedapp/saml2validate.h"
#include "connectedapp/unicode_text.h"
#include "connectedapp/wif.h"

namespace qo::connectedapp {

using appmodel::kSourceDerivedAtCreation;
using appmodel::kSourceDerivedPerSignIn;
using appmodel::kSourceFixed;
using appmodel::kSourceModifiable;
using appmodel::kSourceRequester;
using appmodel::kTypeDuration;
using appmodel::kTypeJSONObject;
using appmodel::kTypeString;
using appmodel::kTypeStringList;

const TagRefusals kTagKeyRefusals = {
    {"connected_app_reason_tag_key_too_long",
     "a session tag key is at most %s characters"},
    {"connected_app_reason_tag_key_chars",
     "the session tag key %s holds a character AWS does not take: only "
     "letters, numbers, spaces and _ . : / = + - @"},
    {"connected_app_reason_tag_key_reserved",
     "the session tag key %s starts with %s, which AWS reserves"}};
const TagRefusals kTagValueRefusals = {
    {"connected_app_reason_tag_value_too_long",
     "a session tag value is at most %s characters"},
    {"connected_app_reason_tag_value_chars",
     "the session tag value %s holds a character AWS does not take: only "
     "letters, numbers, spaces and _ . : / = + - @"},
    {"connected_app_reason_tag_value_reserved",
     "the session tag value %s starts with %s, which AWS reserves"}};

const reason::Refusal kAWSRoleSessionNameRefusal{
    "connected_app_reason_aws_role_session_name",
    "an AWS app's role session name is the requester's session name"};
const reason::Refusal kTooManyTags{"connected_app_reason_too_many_tags",
                                   "an app has at most %s session tags"};
const reason::Refusal kFieldMustBeFixed{"connected_app_reason_field_must_be_fixed",
                                        "field %s must be fixed text"};

namespace {

using S = appmodel::Source;

// The shared field specifications.
FieldSpec TokenIDSpec() {
  return {"token_id", "Token ID", kTypeString, false, true, {kSourceDerivedPerSignIn}};
}
FieldSpec CloudSubjectSpec() {
  return {"subject", "Subject", kTypeString, false, true, {kSourceDerivedAtCreation}};
}
FieldSpec SessionTagSpec() {
  return {"session_tag", "Session tag", kTypeString, true, false,
          {kSourceFixed, kSourceModifiable, kSourceRequester},
          {cav1::REQUESTER_SESSION_NAME, cav1::REQUESTER_EMAIL}};
}
FieldSpec ClaimSpec() {
  return {"claim", "Claim", kTypeString, true, false,
          {kSourceFixed, kSourceModifiable, kSourceRequester},
          {cav1::REQUESTER_SESSION_NAME, cav1::REQUESTER_EMAIL}};
}
FieldSpec ClaimListSpec() {
  return {"claim_list", "Claim", kTypeStringList, true, false,
          {kSourceFixed, kSourceModifiable}};
}
std::vector<FieldSpec> NameIDSpecs() {
  FieldSpec format{"name_id_format", "NameID format", kTypeString, false, true,
                   {kSourceFixed}};
  for (std::string_view f : saml2validate::kNameIDFormats) {
    format.choices.emplace_back(f);
  }
  return {format,
          {"name_id", "NameID", kTypeString, false, false,
           {kSourceFixed, kSourceModifiable, kSourceDerivedAtCreation,
            kSourceDerivedPerSignIn}},
          {"requester_email", "Requester's email", kTypeString, false, false,
           {kSourceRequester}, {cav1::REQUESTER_EMAIL}},
          {"requester_session_name", "Requester's session name", kTypeString,
           false, false, {kSourceRequester}, {cav1::REQUESTER_SESSION_NAME}}};
}
FieldSpec FixedTextSpec(std::string name, std::string label) {
  return {std::move(name), std::move(label), kTypeString, false, true, {kSourceFixed}};
}
FieldSpec DurationSpec(std::string name, std::string label, int64_t lower,
                       int64_t upper) {
  FieldSpec spec{std::move(name), std::move(label), kTypeDuration, false, true,
                 {kSourceFixed, kSourceModifiable}};
  spec.min = lower;
  spec.max = upper;
  return spec;
}

void Ref(cav1::Expr* expr, std::string_view name) {
  expr->add_parts()->mutable_field()->set_name(std::string(name));
}
void Text(cav1::Expr* expr, std::string_view text) {
  expr->add_parts()->set_text(std::string(text));
}
void Seconds(cav1::Expr* expr, std::string_view name) {
  expr->add_parts()->mutable_duration_seconds()->set_name(std::string(name));
}
void Claim(cav1::OIDCLayout& layout, std::vector<std::string_view> path,
           std::string_view field, bool wrap) {
  auto* claim = layout.add_claims();
  for (std::string_view p : path) claim->add_path(std::string(p));
  Ref(claim->mutable_value(), field);
  claim->set_wrap_in_list(wrap);
}
void Attribute(cav1::SAML2Layout& layout, std::string_view name,
               const std::function<void(cav1::Expr*)>& value) {
  auto* attribute = layout.add_attributes();
  attribute->set_name(std::string(name));
  value(attribute->mutable_value());
}
void NameIDLayout(cav1::SAML2Layout& layout) {
  Ref(layout.mutable_name_id()->mutable_format(), "name_id_format");
  Ref(layout.mutable_name_id()->mutable_value(), "name_id");
}

std::vector<std::string> Strings(std::initializer_list<std::string_view> items) {
  return {items.begin(), items.end()};
}

template <size_t N>
std::vector<std::string> Strings(const std::array<std::string_view, N>& items) {
  return {items.begin(), items.end()};
}

std::vector<AppTemplate> Build() {
  std::vector<AppTemplate> out;
  {
    AppTemplate t{"saml2/generic", "Generic SAML", appmodel::kProtocolSAML2};
    t.fields = NameIDSpecs();
    t.fields.push_back(
        {"attribute", "Attribute", kTypeStringList, true, false, {kSourceFixed}});
    cav1::SAML2Layout layout;
    layout.mutable_audience()->mutable_entity_id();
    NameIDLayout(layout);
    t.saml2_layout = layout;
    t.repeatables = {{"attribute", "", {}, false}};
    out.push_back(std::move(t));
  }
  {
    AppTemplate t{"saml2/aws", "AWS (SAML)", appmodel::kProtocolSAML2};
    t.fields = {FixedTextSpec("saml_provider_arn", "SAML provider ARN"),
                FixedTextSpec("role_arn", "Role ARN"),
                DurationSpec("session_duration", "Session duration", 15 * kMinute,
                             720 * kMinute),
                {"role_session_name", "Role session name", kTypeString, false, true,
                 {kSourceRequester}, {cav1::REQUESTER_SESSION_NAME}},
                SessionTagSpec()};
    for (FieldSpec& spec : NameIDSpecs()) t.fields.push_back(std::move(spec));
    cav1::SAML2Layout layout;
    layout.mutable_audience()->set_fixed(std::string(kAWSSAMLAudience));
    NameIDLayout(layout);
    Attribute(layout, kAWSRoleAttribute, [](cav1::Expr* e) {
      Ref(e, "role_arn");
      Text(e, ",");
      Ref(e, "saml_provider_arn");
    });
    Attribute(layout, kAWSRoleSessionNameAttribute,
              [](cav1::Expr* e) { Ref(e, "role_session_name"); });
    Attribute(layout, kAWSSessionDurationAttribute,
              [](cav1::Expr* e) { Seconds(e, "session_duration"); });
    t.saml2_layout = layout;
    t.repeatables = {{"session_tag", std::string(kAWSPrincipalTagPrefix), {}, false}};
    out.push_back(std::move(t));
  }
  {
    AppTemplate t{"oidc/generic", "Generic OIDC", appmodel::kProtocolOIDC};
    t.signing_algorithms = Strings(wif::kRegistryAlgorithms);
    t.fields = {{"audience", "Audience", kTypeString, false, true, {kSourceFixed}},
                {"subject", "Subject", kTypeString, false, true,
                 {kSourceFixed, kSourceDerivedAtCreation}},
                {"claims", "Claims", kTypeJSONObject, false, false, {kSourceFixed}},
                DurationSpec("lifetime", "Token lifetime", kMinute, 720 * kMinute),
                TokenIDSpec(),
                ClaimSpec(),
                ClaimListSpec()};
    cav1::OIDCLayout layout;
    Ref(layout.mutable_subject(), "subject");
    Ref(layout.mutable_audience(), "audience");
    layout.mutable_lifetime()->mutable_field()->set_name("lifetime");
    layout.mutable_token_id()->set_name("token_id");
    Claim(layout, {}, "claims", false);
    t.oidc_layout = layout;
    t.repeatables = {{"claim", "", {}, false}, {"claim_list", "", {}, false}};
    out.push_back(std::move(t));
  }
  {
    AppTemplate t{"oidc/aws", "AWS (OIDC)", appmodel::kProtocolOIDC};
    t.signing_algorithms = Strings(wif::kAWSSigningAlgs);
    t.fields = {FixedTextSpec("role_arn", "Role ARN"),
                CloudSubjectSpec(),
                DurationSpec("session_duration", "Session duration", 15 * kMinute,
                             720 * kMinute),
                {"source_identity", "Source identity", kTypeString, false, true,
                 {kSourceRequester}, {cav1::REQUESTER_SESSION_NAME}},
                TokenIDSpec(),
                SessionTagSpec()};
    cav1::OIDCLayout layout;
    Ref(layout.mutable_subject(), "subject");
    Text(layout.mutable_audience(), wif::kAWSAudience);
    layout.mutable_lifetime()->mutable_exchange_window();
    layout.mutable_token_id()->set_name("token_id");
    Claim(layout, {kAWSRolesClaim}, "role_arn", true);
    Claim(layout, {kAWSSourceIdentityClaim}, "source_identity", false);
    Claim(layout, {kAWSTagsClaim, "principal_tags", kTokenIDTagKey}, "token_id", true);
    layout.mutable_requested_client_duration()->set_name("session_duration");
    t.oidc_layout = layout;
    t.repeatables = {
        {"session_tag", "", Strings({kAWSTagsClaim, "principal_tags"}), true}};
    out.push_back(std::move(t));
  }
  {
    AppTemplate t{"oidc/gcp", "Google Cloud", appmodel::kProtocolOIDC};
    t.signing_algorithms = Strings(wif::kGCPSigningAlgs);
    t.fields = {FixedTextSpec("project_number", "Project number"),
                FixedTextSpec("pool_id", "Workload identity pool"),
                FixedTextSpec("provider_id", "Pool provider"),
                FixedTextSpec("service_account_email", "Service account"),
                CloudSubjectSpec(),
                DurationSpec("access_token_lifetime", "Access token lifetime",
                             kMinute, 720 * kMinute),
                TokenIDSpec(),
                ClaimSpec(),
                ClaimListSpec()};
    cav1::OIDCLayout layout;
    Ref(layout.mutable_subject(), "subject");
    cav1::Expr* audience = layout.mutable_audience();
    Text(audience, "https://" + std::string(wif::kGCPIAMHost) + "/projects/");
    Ref(audience, "project_number");
    Text(audience, "/locations/global/workloadIdentityPools/");
    Ref(audience, "pool_id");
    Text(audience, "/providers/");
    Ref(audience, "provider_id");
    layout.mutable_lifetime()->mutable_exchange_window();
    layout.mutable_token_id()->set_name("token_id");
    layout.mutable_requested_client_duration()->set_name("access_token_lifetime");
    t.oidc_layout = layout;
    t.repeatables = {{"claim", "", {}, false}, {"claim_list", "", {}, false}};
    out.push_back(std::move(t));
  }
  {
    AppTemplate t{"oidc/azure", "Microsoft Entra ID", appmodel::kProtocolOIDC};
    t.signing_algorithms = Strings(wif::kAzureSigningAlgs);
    t.fields = {FixedTextSpec("tenant_id", "Tenant ID"),
                FixedTextSpec("client_id", "Client ID"), CloudSubjectSpec(),
                DurationSpec("lifetime", "Token lifetime", kMinute, 60 * kMinute),
                TokenIDSpec()};
    cav1::OIDCLayout layout;
    Ref(layout.mutable_subject(), "subject");
    Text(layout.mutable_audience(), wif::kAzureAudiences[0]);
    layout.mutable_lifetime()->mutable_field()->set_name("lifetime");
    layout.mutable_token_id()->set_name("token_id");
    t.oidc_layout = layout;
    out.push_back(std::move(t));
  }
  return out;
}

Status CheckTagText(const TagRefusals& refusals, std::string_view text,
                    size_t limit) {
  if (unicodetext::RuneCount(text) > limit) {
    return Fail(refusals.too_long.Make({std::to_string(limit)}));
  }
  if (!IsSessionTagText(text)) return Fail(refusals.chars.Make({Quote(text)}));
  size_t end = 0;
  for (int n = 0; n < 4 && end < text.size(); ++n) end += DecodeRune(text, end).width;
  if (unicodetext::EqualFold(text.substr(0, end), "aws:")) {
    return Fail(refusals.reserved.Make({Quote(text), Quote("aws:")}));
  }
  return Ok();
}

}  // namespace

const std::vector<AppTemplate>& Catalogue() {
  static const std::vector<AppTemplate>* catalogue =
      new std::vector<AppTemplate>(Build());
  return *catalogue;
}

const AppTemplate* FindTemplate(std::string_view identifier) {
  for (const AppTemplate& t : Catalogue()) {
    if (t.identifier == identifier) return &t;
  }
  return nullptr;
}

bool IsSessionTagText(std::string_view text) {
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeRune(text, i);
    i += r.width;
    if (r.value < 0x80) {
      char c = static_cast<char>(r.value);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view(" _.:/=+-@").find(c) != std::string_view::npos) {
        continue;
      }
      return false;
    }
    if (r.value == 0xFFFD && r.width == 1) return false;
    int8_t category = u_charType(static_cast<UChar32>(r.value));
    switch (category) {
      case U_UPPERCASE_LETTER:
      case U_LOWERCASE_LETTER:
      case U_TITLECASE_LETTER:
      case U_MODIFIER_LETTER:
      case U_OTHER_LETTER:
      case U_SPACE_SEPARATOR:
      case U_DECIMAL_DIGIT_NUMBER:
      case U_LETTER_NUMBER:
      case U_OTHER_NUMBER:
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status CheckSessionTagKey(std::string_view key) {
  return CheckTagText(kTagKeyRefusals, key, kMaxSessionTagKeyChars);
}

Status CheckSessionTagValue(std::string_view value) {
  return CheckTagText(kTagValueRefusals, value, kMaxSessionTagValueChars);
}

bool ItemPolicy::Matches(const ItemRule& rule,
                         const std::vector<std::string>& path) {
  switch (rule.match) {
    case ItemRule::Match::kExactly:
      return path.size() == 1 && path[0] == rule.key[0];
    case ItemRule::Match::kPrefix:
      return path.size() == 1 && path[0].starts_with(rule.key[0]);
    case ItemRule::Match::kFirstElement:
      return !path.empty() && path[0] == rule.key[0];
    case ItemRule::Match::kPath:
      return path == rule.key;
  }
  return false;
}

const ItemRule* ItemPolicy::RuleFor(const std::vector<std::string>& path) const {
  for (const ItemRule& rule : rules) {
    if (Matches(rule, path)) return &rule;
  }
  return nullptr;
}

const ItemPolicy& AWSSAML2Items() {
  using M = ItemRule::Match;
  static const ItemPolicy* policy = new ItemPolicy{
      {{M::kExactly, Strings({kAWSRoleAttribute}), true, "role"},
       {M::kExactly, Strings({kAWSRoleSessionNameAttribute}), true,
        "role_session_name"},
       {M::kExactly, Strings({kAWSSessionDurationAttribute}), true,
        "session_duration"},
       {M::kPrefix, Strings({kAWSPrincipalTagPrefix}), false, "session_tag"}},
      {"connected_app_reason_aws_saml2_count",
       "an AWS app carries exactly one Role, RoleSessionName and "
       "SessionDuration attribute"},
      {"connected_app_reason_aws_saml2_other",
       "an AWS app carries the Role, RoleSessionName, SessionDuration and "
       "PrincipalTag attributes only, not %s"},
      kMaxSessionTags};
  return *policy;
}

const ItemPolicy& AWSOIDCItems() {
  using M = ItemRule::Match;
  static const ItemPolicy* policy = new ItemPolicy{
      {{M::kFirstElement, Strings({kAWSRolesClaim}), true, "role"},
       {M::kFirstElement, Strings({kAWSSourceIdentityClaim}), true,
        "source_identity"},
       {M::kPath, Strings({kAWSTagsClaim, "principal_tags", kTokenIDTagKey}), true,
        "token_id_tag"},
       {M::kFirstElement, Strings({kAWSTagsClaim}), false, "session_tag"}},
      {"connected_app_reason_aws_oidc_count",
       "an AWS app's token carries exactly one role, the source identity and "
       "the token ID tag"},
      {"connected_app_reason_aws_oidc_other",
       "an AWS app's token carries %s only, not %s"},
      kMaxSessionTags - 1};
  return *policy;
}

const std::vector<std::string>& AWSTopClaims() {
  static const std::vector<std::string>* claims = new std::vector<std::string>(
      Strings({kAWSRolesClaim, kAWSSourceIdentityClaim, kAWSTagsClaim}));
  return *claims;
}

const OIDCCloud* OIDCCloudOf(appmodel::Mode mode) {
  static const std::vector<OIDCCloud>* clouds = new std::vector<OIDCCloud>{
      {appmodel::kModeGenericOIDC, false, false, std::nullopt, std::nullopt,
       nullptr, &wif::ValidateGenericAudience, {}},
      {appmodel::kModeAWSOIDC, true, true,
       DurationRule{15 * kMinute, 720 * kMinute, &kAWSSessionSet}, std::nullopt,
       &AWSOIDCItems(), nullptr, {}},
      {appmodel::kModeGCPOIDC, true, true,
       DurationRule{kMinute, 720 * kMinute, &kGCPAccessTokenSet}, std::nullopt,
       nullptr, &wif::ValidateGCPAudience,
       {{"project_number", &wif::ValidateGCPProjectNumber},
        {"pool_id", &wif::ValidateGCPPoolID},
        {"provider_id", &wif::ValidateGCPProviderID},
        {"service_account_email", &wif::ValidateGCPServiceAccount}}},
      {appmodel::kModeAzureOIDC, true, false, std::nullopt, 60 * kMinute, nullptr,
       nullptr,
       {{"tenant_id", &wif::ValidateAzureTenantID},
        {"client_id", &wif::ValidateAzureClientID}}},
  };
  for (const OIDCCloud& cloud : *clouds) {
    if (cloud.mode == mode) return &cloud;
  }
  return nullptr;
}

const Error& AWSTagShape() {
  static const Error error =
      reason::New("connected_app_reason_aws_tag_shape",
                  "an AWS app's tags are principal tags, each carried as a list");
  return error;
}

const Error& DurationInvalid() {
  static const Error error = reason::New("connected_app_reason_duration_invalid",
                                         "the duration is missing or invalid");
  return error;
}

const Error& EverySignInSets() {
  static const Error error = reason::New("connected_app_reason_every_sign_in_sets",
                                         "every sign-in sets it");
  return error;
}

}  // namespace qo::connectedapp
