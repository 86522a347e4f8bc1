#include "connectedapp/wif.h"

#include <unicode/uchar.h>

#include "base/strings.h"
#include "connectedapp/ascii_words.h"
#include "connectedapp/awsarn.h"
#include "connectedapp/unicode_text.h"

namespace qo::wif {

const ClaimTextRefusals kAudienceRefusals = {
    {"wif_reason_generic_audience_missing",
     "a Generic OIDC app needs its audience"},
    {"wif_reason_generic_audience_spaces",
     "the audience starts or ends with a space"},
    {"wif_reason_generic_audience_too_long",
     "the audience is longer than %s bytes"},
    {"wif_reason_generic_audience_not_plain",
     "the audience holds a control or invisible formatting character"},
};
const ClaimTextRefusals kSubjectRefusals = {
    {"wif_reason_generic_subject_missing",
     "a Generic OIDC app needs its subject"},
    {"wif_reason_generic_subject_spaces",
     "the subject starts or ends with a space"},
    {"wif_reason_generic_subject_too_long",
     "the subject is longer than %s bytes"},
    {"wif_reason_generic_subject_not_plain",
     "the subject holds a control or invisible formatting character"},
};

namespace {

constexpr reason::Refusal kAudienceOwned{
    "wif_reason_audience_owned", "audience %s belongs to the %s connected app"};
constexpr reason::Refusal kFixedSubjectDerivedShape{
    "wif_reason_fixed_subject_derived_shape",
    "a fixed subject cannot be 64 lowercase hex characters, the shape of a "
    "derived one"};
constexpr reason::Refusal kSubjectNotDerived{
    "wif_reason_subject_not_derived", "the subject %s is not one Quellora derived"};
constexpr reason::Refusal kAWSRoleARN{
    "wif_reason_aws_role_arn",
    "role ARN %s is not an IAM role ARN in the aws partition"};
constexpr reason::Refusal kGCPProjectNumber{
    "wif_reason_gcp_project_number",
    "project number %s is not a Google Cloud project number"};
constexpr reason::Refusal kGCPPoolID{
    "wif_reason_gcp_pool_id",
    "the workload identity pool ID %s must be 4 to 32 characters of a-z, 0-9 "
    "and -, not starting with gcp-"};
constexpr reason::Refusal kGCPProviderID{
    "wif_reason_gcp_provider_id",
    "the pool provider ID %s must be 4 to 32 characters of a-z, 0-9 and -, not "
    "starting with gcp-"};
constexpr reason::Refusal kGCPServiceAccount{
    "wif_reason_gcp_service_account",
    "%s is not a Google Cloud service account email"};
constexpr reason::Refusal kAzureTenantID{
    "wif_reason_azure_tenant_id", "the tenant ID %s is not a lowercase GUID"};
constexpr reason::Refusal kAzureClientID{
    "wif_reason_azure_client_id", "the client ID %s is not a lowercase GUID"};
constexpr reason::Refusal kGCPAudience{
    "wif_reason_gcp_audience",
    "audience %s is not a Google Cloud pool provider name"};
constexpr reason::Refusal kInGCPAudience{"wif_reason_in_gcp_audience",
                                         "in the audience"};
constexpr reason::Refusal kClaimNameMissing{
    "wif_reason_extra_claim_name_missing", "an extra claim needs a name"};
constexpr reason::Refusal kClaimNameTooLong{
    "wif_reason_extra_claim_name_too_long",
    "an extra claim name is longer than %s bytes"};
constexpr reason::Refusal kClaimNameNotPlain{
    "wif_reason_extra_claim_name_not_plain",
    "an extra claim name holds a control or invisible formatting character"};
constexpr reason::Refusal kClaimReserved{
    "wif_reason_extra_claim_reserved",
    "extra claim %s collides with a reserved claim name"};
constexpr reason::Refusal kClaimAzp{"wif_reason_claim_azp",
                                    "claim \"azp\" would replace the audience at AWS"};
constexpr reason::Refusal kClaimAWS{"wif_reason_claim_aws",
                                    "claim %s belongs to the AWS connected app"};

constexpr std::array<std::string_view, 7> kRegisteredClaimNames = {
    "iss", "sub", "aud", "exp", "iat", "nbf", "jti"};
constexpr std::array<std::string_view, 4> kSignInProofClaimNames = {
    "nonce", "auth_time", "amr", "acr"};

bool IsLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }
bool IsHex(char c) { return IsLowerHex(c) || (c >= 'A' && c <= 'F'); }

bool IsGraphicCategory(int8_t category) {
  switch (category) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_SPACE_SEPARATOR:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view name) {
  for (std::string_view item : set) {
    if (item == name) return true;
  }
  return false;
}

Status ValidateGCPID(const reason::Refusal& refusal, std::string_view value) {
  if (IsGCPID(value) && !value.starts_with("gcp-")) return Ok();
  return Fail(refusal.Make({reason::Quote(value)}));
}

Status ValidateAzureID(const reason::Refusal& refusal,
                       std::string_view value) {
  if (IsLowercaseGUID(value)) return Ok();
  return Fail(refusal.Make({reason::Quote(value)}));
}

}  // namespace

bool PlainText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // ASCII, most of every text: graphic exactly from space to tilde (the
    // rest are controls, and no ASCII character is default-ignorable).
    i += asciiwords::PrintableRun(text, i);
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return false;
      ++i;
      continue;
    }
    Rune r = DecodeRune(text, i);
    if (r.value == 0xFFFD && r.width == 1) return false;
    auto c = static_cast<UChar32>(r.value);
    if (!IsGraphicCategory(u_charType(c))) return false;
    if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
      return false;
    }
    if (r.value == kBrailleBlank) return false;
    i += r.width;
  }
  return true;
}

bool ReservedClaimName(std::string_view name) {
  return In(kRegisteredClaimNames, name) || In(kSignInProofClaimNames, name);
}

std::string_view AudienceCloud(std::string_view audience) {
  if (unicodetext::EqualFold(audience, kAWSAudience)) return "AWS";
  for (std::string_view azure : kAzureAudiences) {
    if (unicodetext::EqualFold(audience, azure)) return "Microsoft Entra ID";
  }
  std::string lower = unicodetext::ToLower(audience);
  std::string https = "https://" + std::string(kGCPIAMHost) + "/";
  std::string relative = "//" + std::string(kGCPIAMHost) + "/";
  if (lower.starts_with(https) || lower.starts_with(relative)) {
    return "Google Cloud";
  }
  return {};
}

Status ValidateClaimText(const ClaimTextRefusals& group, std::string_view value,
                         size_t limit) {
  if (value.empty()) return Fail(group.missing.Make());
  if (TrimSpace(value).size() != value.size()) return Fail(group.spaces.Make());
  if (value.size() > limit) {
    return Fail(group.too_long.Make({std::to_string(limit)}));
  }
  if (!PlainText(value)) return Fail(group.not_plain.Make());
  return Ok();
}

Status ValidateGenericAudience(std::string_view audience) {
  QO_TRY(ValidateClaimText(kAudienceRefusals, audience, kMaxAudienceBytes));
  if (std::string_view owner = AudienceCloud(audience); !owner.empty()) {
    return Fail(kAudienceOwned.Make({reason::Quote(audience), std::string(owner)}));
  }
  return Ok();
}

Status ValidateGenericSubject(std::string_view subject) {
  QO_TRY(ValidateClaimText(kSubjectRefusals, subject, kMaxSubjectBytes));
  if (IsDerivedSubject(subject)) return Fail(kFixedSubjectDerivedShape.Make());
  return Ok();
}

Status ValidateDerivedSubject(std::string_view subject) {
  if (IsDerivedSubject(subject)) return Ok();
  return Fail(kSubjectNotDerived.Make({reason::Quote(subject)}));
}

Status ValidateAWSRoleARN(std::string_view arn) {
  if (awsarn::ParseRole(arn)) return Ok();
  return Fail(kAWSRoleARN.Make({reason::Quote(arn)}));
}

Status ValidateGCPProjectNumber(std::string_view value) {
  if (IsGCPProjectNumber(value)) return Ok();
  return Fail(kGCPProjectNumber.Make({reason::Quote(value)}));
}

Status ValidateGCPPoolID(std::string_view value) {
  return ValidateGCPID(kGCPPoolID, value);
}

Status ValidateGCPProviderID(std::string_view value) {
  return ValidateGCPID(kGCPProviderID, value);
}

Status ValidateGCPServiceAccount(std::string_view value) {
  if (IsGCPServiceAccount(value)) return Ok();
  return Fail(kGCPServiceAccount.Make({reason::Quote(value)}));
}

Status ValidateAzureTenantID(std::string_view value) {
  return ValidateAzureID(kAzureTenantID, value);
}

Status ValidateAzureClientID(std::string_view value) {
  return ValidateAzureID(kAzureClientID, value);
}

std::optional<GCPProvider> GCPAudienceProvider(std::string_view audience) {
  // https://<IAM host>/projects/(.+)/locations/global/workloadIdentityPools/
  // (.+)/providers/(.+), each group greedy in turn and free of line feeds.
  std::string prefix = "https://" + std::string(kGCPIAMHost) + "/projects/";
  constexpr std::string_view kPools = "/locations/global/workloadIdentityPools/";
  constexpr std::string_view kProviders = "/providers/";
  if (!audience.starts_with(prefix)) return std::nullopt;
  std::string_view rest = audience.substr(prefix.size());
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  for (size_t pools = rest.rfind(kPools); pools != std::string_view::npos;
       pools = pools == 0 ? std::string_view::npos
                          : rest.rfind(kPools, pools - 1)) {
    if (pools == 0) break;
    std::string_view tail = rest.substr(pools + kPools.size());
    for (size_t providers = tail.rfind(kProviders);
         providers != std::string_view::npos;
         providers = providers == 0 ? std::string_view::npos
                                    : tail.rfind(kProviders, providers - 1)) {
      if (providers == 0) break;
      if (providers + kProviders.size() >= tail.size()) continue;
      return GCPProvider{std::string(rest.substr(0, pools)),
                         std::string(tail.substr(0, providers)),
                         std::string(tail.substr(providers + kProviders.size()))};
    }
  }
  return std::nullopt;
}

Status ValidateGCPAudience(std::string_view audience) {
  std::optional<GCPProvider> provider = GCPAudienceProvider(audience);
  if (!provider) return Fail(kGCPAudience.Make({reason::Quote(audience)}));
  Status checked = ValidateGCPProjectNumber(provider->project_number);
  if (checked) checked = ValidateGCPPoolID(provider->pool_id);
  if (checked) checked = ValidateGCPProviderID(provider->provider_id);
  if (!checked) return Fail(kInGCPAudience.Wrap(std::move(checked).error()));
  return Ok();
}

Status ValidateExtraClaimName(std::string_view name) {
  if (name.empty()) return Fail(kClaimNameMissing.Make());
  if (name.size() > kMaxClaimNameBytes) {
    return Fail(kClaimNameTooLong.Make({std::to_string(kMaxClaimNameBytes)}));
  }
  if (!PlainText(name)) return Fail(kClaimNameNotPlain.Make());
  if (ReservedClaimName(name)) {
    return Fail(kClaimReserved.Make({reason::Quote(name)}));
  }
  if (name == "azp") return Fail(kClaimAzp.Make());
  if (unicodetext::LowerStartsWith(name, kAWSClaimNamespace)) {
    return Fail(kClaimAWS.Make({reason::Quote(name)}));
  }
  return Ok();
}

std::string AzureCorrelationID(std::string_view token_id) {
  if (token_id.size() < 32) return {};
  std::string_view id = token_id.substr(0, 32);
  for (char c : id) {
    if (!IsHex(c)) return {};
  }
  std::string out;
  out.reserve(36);
  out.append(id.substr(0, 8)).push_back('-');
  out.append(id.substr(8, 4)).push_back('-');
  out.append(id.substr(12, 4)).push_back('-');
  out.append(id.substr(16, 4)).push_back('-');
  out.append(id.substr(20, 12));
  return out;
}

std::optional<quellora::keys::v1::Spec> KeySpecOf(std::string_view algorithm) {
  using quellora::keys::v1::ECDSA;
  using quellora::keys::v1::RSA;
  quellora::keys::v1::Spec spec;
  auto* signature = spec.mutable_signature();
  if (algorithm == "ES256") {
    signature->set_ecdsa(quellora::keys::v1::ECDSA_NIST_P256);
  } else if (algorithm == "ES384") {
    signature->set_ecdsa(quellora::keys::v1::ECDSA_NIST_P384);
  } else if (algorithm == "EdDSA") {
    signature->mutable_eddsa()->mutable_ed25519();
  } else if (algorithm == "ML-DSA-44") {
    signature->mutable_mldsa()->mutable_v44();
  } else if (algorithm == "ML-DSA-65") {
    signature->mutable_mldsa()->mutable_v65();
  } else if (algorithm == "ML-DSA-87") {
    signature->mutable_mldsa()->mutable_v87();
  } else if (algorithm == "RS256") {
    signature->mutable_rsa()->set_bits(kRSASigningKeyBits);
    signature->mutable_rsa()->set_signature_scheme(RSA::SIGNATURE_SCHEME_PKCS1V15);
  } else {
    return std::nullopt;
  }
  return spec;
}

bool IsDerivedSubject(std::string_view value) {
  if (value.size() != 64) return false;
  for (char c : value) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

bool IsGCPProjectNumber(std::string_view value) {
  if (value.empty() || value.size() > 20 || value[0] < '1' || value[0] > '9') {
    return false;
  }
  for (char c : value) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsGCPID(std::string_view value) {
  if (value.size() < 4 || value.size() > 32) return false;
  for (char c : value) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

bool IsLowercaseGUID(std::string_view value) {
  if (value.size() != 36) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? value[i] != '-' : !IsLowerHex(value[i])) return false;
  }
  return true;
}

bool IsGCPServiceAccount(std::string_view value) {
  // [a-z0-9][a-z0-9-]{0,99} "@" [a-z0-9][a-z0-9.-]{0,99} ".<domain>" end
  size_t at = value.find('@');
  if (at == std::string_view::npos || at == 0 || at > 100) return false;
  std::string_view local = value.substr(0, at);
  if (!IsLowerAlnum(local[0])) return false;
  for (char c : local) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  std::string suffix = "." + std::string(kGCPServiceAccountDomain);
  std::string_view rest = value.substr(at + 1);
  if (!rest.ends_with(suffix)) return false;
  std::string_view project = rest.substr(0, rest.size() - suffix.size());
  if (project.empty() || project.size() > 100 || !IsLowerAlnum(project[0])) {
    return false;
  }
  for (char c : project) {
    if (!IsLowerAlnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

const Error& FreeFormRefused() {
  static const Error error = reason::New(
      "wif_reason_free_form_refused",
      "this OIDC issuer does not allow free-form tokens");
  return error;
}

const Error& CreateAuthoritySetsFreeForm() {
  static const Error error = reason::New(
      "wif_reason_create_authority_sets_free_form",
      "create-authority can't set free-form tokens. Use create-issuer");
  return error;
}

}  // namespace qo::wif
