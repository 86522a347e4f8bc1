#include "connectedapp/saml2validate.h"

#include <unicode/uchar.h>

#include "base/strings.h"
#include "connectedapp/awsarn.h"
#include "connectedapp/mailbox.h"
#include "connectedapp/saml2names.h"
#include "connectedapp/unicode_text.h"
#include "frame/http.h"

namespace qo::saml2validate {

namespace {

constexpr reason::Refusal kNameIDXMLUnsafe{
    "saml2_reason_name_id_xml_unsafe",
    "NameID %s holds &, <, > or \", which a signed assertion cannot carry"};
constexpr reason::Refusal kAttributeNameXMLUnsafe{
    "saml2_reason_attribute_name_xml_unsafe",
    "attribute name %s holds &, <, > or \", which a signed assertion cannot "
    "carry"};
constexpr reason::Refusal kAttributeValueXMLUnsafe{
    "saml2_reason_attribute_value_xml_unsafe",
    "an attribute value %s holds &, <, > or \", which a signed assertion "
    "cannot carry"};
constexpr reason::Refusal kRoleARNXMLUnsafe{
    "saml2_reason_role_arn_xml_unsafe",
    "role ARN %s holds &, <, > or \", which a signed assertion cannot carry"};
constexpr reason::Refusal kEntityIDXMLUnsafe{
    "saml2_reason_entity_id_xml_unsafe",
    "entity ID %s holds &, <, > or \", which a signed assertion cannot carry"};
constexpr reason::Refusal kACSXMLUnsafe{
    "saml2_reason_acs_xml_unsafe",
    "ACS %s holds &, <, > or \", which a signed assertion cannot carry"};
constexpr reason::Refusal kEntityIDNotASCII{
    "saml2_reason_entity_id_not_ascii",
    "entity ID %s holds a control character or a non-ASCII character"};
constexpr reason::Refusal kACSNotASCII{
    "saml2_reason_acs_not_ascii",
    "ACS %s holds a control character or a non-ASCII character"};

constexpr reason::Refusal kTooManyACS{
    "saml2_reason_too_many_acs", "SP metadata lists more than %s ACS endpoints"};
constexpr reason::Refusal kNoPostACS{
    "saml2_reason_app_no_post_acs",
    "SP metadata lists no HTTP-POST ACS endpoint, the only binding a sign-in "
    "posts with"};
constexpr reason::Refusal kACSTooLong{"saml2_reason_acs_too_long",
                                      "an ACS is over %s bytes"};
constexpr reason::Refusal kACSNotHTTPS{"saml2_reason_acs_not_https",
                                       "ACS %s is not an absolute https URL"};
constexpr reason::Refusal kACSNoHost{"saml2_reason_acs_no_host",
                                     "ACS %s is not a URL with a host"};
constexpr reason::Refusal kACSNotHTTP{"saml2_reason_acs_not_http",
                                      "ACS %s is not an http or https URL"};
constexpr reason::Refusal kACSHostChars{
    "saml2_reason_acs_host_chars",
    "the host of ACS %s holds a character other than an ASCII letter, digit, "
    "dot or hyphen"};
constexpr reason::Refusal kACSNotAWS{"saml2_reason_acs_not_aws",
                                     "ACS %s is not an AWS sign-in endpoint"};
constexpr reason::Refusal kNeedsEntityID{
    "saml2_reason_needs_entity_id",
    "a Generic connected app needs an entity ID in its metadata, the audience "
    "of every sign-in"};
constexpr reason::Refusal kEntityIDTooLong{"saml2_reason_entity_id_too_long",
                                           "the entity ID is over %s bytes"};
constexpr reason::Refusal kNameIDFormat{
    "saml2_reason_name_id_format",
    "%s is not a NameID format a connected app may name"};
constexpr reason::Refusal kTransientValue{
    "saml2_reason_transient_name_id_value",
    "a transient NameID takes no value: each sign-in gets a new one"};
constexpr reason::Refusal kPersistentTooLong{
    "saml2_reason_persistent_name_id_too_long",
    "a persistent NameID is at most %s characters"};
constexpr reason::Refusal kNotEmail{"saml2_reason_name_id_not_email",
                                    "NameID %s is not a bare email address"};
constexpr reason::Refusal kNameIDEmpty{"saml2_reason_name_id_empty",
                                       "the NameID needs a value"};
constexpr reason::Refusal kAttributeNoName{"saml2_reason_attribute_no_name",
                                           "every attribute needs a name"};
constexpr reason::Refusal kAttributeAWS{
    "saml2_reason_attribute_aws", "attribute %s belongs to the AWS connected app"};
constexpr reason::Refusal kAttributeValueNotPlain{
    "saml2_reason_attribute_value_not_plain",
    "an attribute value holds a control character or an invisible formatting "
    "character"};
constexpr reason::Refusal kProviderARN{
    "saml2_reason_provider_arn",
    "SAML provider ARN %s is not an IAM SAML provider ARN in the aws partition"};
constexpr reason::Refusal kRoleARN{
    "saml2_reason_role_arn",
    "role ARN %s is not an IAM role ARN in the aws partition"};
constexpr reason::Refusal kRoleARNComma{
    "saml2_reason_role_arn_comma",
    "role ARN %s holds a comma, which the SAML Role attribute uses to join the "
    "role and SAML provider ARNs"};

const Error& NoACS() {
  static const Error error =
      reason::New("saml2_reason_no_acs", "SP metadata contains no ACS endpoints");
  return error;
}
const Error& AWSEndpoint() {
  static const Error error =
      reason::New("saml2_reason_aws_endpoint",
                  "an AWS sign-in endpoint needs the AWS connected app");
  return error;
}

Status RefuseXMLUnsafe(const reason::Refusal& refusal, std::string_view value) {
  for (char c : value) {
    if (c == '&' || c == '<' || c == '>' || c == '"') {
      return Fail(refusal.Make({reason::Quote(value)}));
    }
  }
  return Ok();
}

Status ValidateASCII(const reason::Refusal& refusal, std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f) return Fail(refusal.Make({reason::Quote(value)}));
  }
  return Ok();
}

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  // Case-blind over the prefix's code points: the prefix here is ASCII, and
  // a folded text character matches only when it folds to that letter.
  size_t i = 0;
  for (char p : prefix) {
    if (i >= text.size()) return false;
    Rune r = DecodeRune(text, i);
    std::string one(text.substr(i, r.width));
    if (!unicodetext::EqualFold(one, std::string_view(&p, 1))) return false;
    i += r.width;
  }
  return true;
}

}  // namespace

const TextRefusals kNameIDText = {
    {"saml2_reason_name_id_spaces", "NameID %s has leading or trailing spaces"},
    {"saml2_reason_name_id_not_plain",
     "NameID %s holds a control character or an invisible formatting character"},
    kNameIDXMLUnsafe};
const TextRefusals kAttributeNameText = {
    {"saml2_reason_attribute_name_spaces",
     "attribute name %s has leading or trailing spaces"},
    {"saml2_reason_attribute_name_not_plain",
     "attribute name %s holds a control character or an invisible formatting "
     "character"},
    kAttributeNameXMLUnsafe};

bool IsControlOrFormat(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

Status ValidateText(const TextRefusals& group, std::string_view value) {
  if (TrimSpace(value).size() != value.size()) {
    return Fail(group.spaces.Make({reason::Quote(value)}));
  }
  for (size_t i = 0; i < value.size();) {
    Rune r = DecodeRune(value, i);
    if (IsControlOrFormat(r.value)) {
      return Fail(group.not_plain.Make({reason::Quote(value)}));
    }
    i += r.width;
  }
  return RefuseXMLUnsafe(group.xml_unsafe, value);
}

Status ValidateAppMetadata(const quellora::oasis::saml::v2::Metadata& metadata,
                           bool aws_app) {
  std::vector<std::string> acs = saml2names::ACSLocations(metadata);
  const std::string& entity_id = metadata.entity_descriptor().entity_id();
  if (acs.empty()) return Fail(NoACS());
  if (acs.size() > kMaxAppACSLocations) {
    return Fail(kTooManyACS.Make({std::to_string(kMaxAppACSLocations)}));
  }
  if (saml2names::PostACSLocations(metadata).empty()) {
    return Fail(kNoPostACS.Make());
  }
  for (const std::string& location : acs) {
    if (location.size() > kMaxAppURLBytes) {
      return Fail(kACSTooLong.Make({std::to_string(kMaxAppURLBytes)}));
    }
  }
  QO_TRY(ValidateASCII(kEntityIDNotASCII, entity_id));
  for (const std::string& location : acs) {
    QO_TRY(ValidateASCII(kACSNotASCII, location));
  }
  // Each location parsed once for the checks below.
  std::vector<Result<http::URL>> urls;
  urls.reserve(acs.size());
  for (const std::string& location : acs) urls.push_back(http::ParseURL(location));
  for (size_t i = 0; i < acs.size(); ++i) {
    const Result<http::URL>& url = urls[i];
    if (!url || url->scheme != "https" || url->unescaped_host.empty()) {
      return Fail(kACSNotHTTPS.Make({reason::Quote(acs[i])}));
    }
  }
  for (size_t i = 0; i < acs.size(); ++i) {
    const std::string& location = acs[i];
    const Result<http::URL>& url = urls[i];
    if (!url || url->unescaped_host.empty()) {
      return Fail(kACSNoHost.Make({reason::Quote(location)}));
    }
    if (url->scheme != "http" && url->scheme != "https") {
      return Fail(kACSNotHTTP.Make({reason::Quote(location)}));
    }
    if (!IsASCIIHost(http::Hostname(*url))) {
      return Fail(kACSHostChars.Make({reason::Quote(location)}));
    }
  }
  QO_TRY(RefuseXMLUnsafe(kEntityIDXMLUnsafe, entity_id));
  for (const std::string& location : acs) {
    QO_TRY(RefuseXMLUnsafe(kACSXMLUnsafe, location));
  }
  if (aws_app) {
    for (size_t i = 0; i < acs.size(); ++i) {
      if (!saml2names::IsAWSCommercialSignInURL(urls[i])) {
        return Fail(kACSNotAWS.Make({reason::Quote(acs[i])}));
      }
    }
    return Ok();
  }
  if (entity_id.empty()) return Fail(kNeedsEntityID.Make());
  if (entity_id.size() > kMaxAppURLBytes) {
    return Fail(kEntityIDTooLong.Make({std::to_string(kMaxAppURLBytes)}));
  }
  if (saml2names::IsAWSAudience(entity_id)) return Fail(AWSEndpoint());
  for (size_t i = 0; i < acs.size(); ++i) {
    std::string_view trimmed = TrimSpace(acs[i]);
    bool aws = trimmed.size() == acs[i].size()
                   ? saml2names::IsAWSSignInURL(trimmed, urls[i])
                   : saml2names::IsAWSSignInURL(acs[i]);
    if (aws) return Fail(AWSEndpoint());
  }
  return Ok();
}

Status ValidateNameIDFormat(std::string_view format) {
  for (std::string_view known : kNameIDFormats) {
    if (known == format) return Ok();
  }
  return Fail(kNameIDFormat.Make({reason::Quote(format)}));
}

Status ValidateNameID(std::string_view format, std::string_view value) {
  if (format == kNameIDTransient) return Fail(kTransientValue.Make());
  if (format == kNameIDPersistent) {
    if (unicodetext::RuneCount(value) > kMaxPersistentNameIDLength) {
      return Fail(kPersistentTooLong.Make(
          {std::to_string(kMaxPersistentNameIDLength)}));
    }
  } else if (format == kNameIDEmail) {
    if (!mailbox::IsBareAddress(value)) {
      return Fail(kNotEmail.Make({reason::Quote(value)}));
    }
  } else if (format != kNameIDUnspecified) {
    return ValidateNameIDFormat(format);
  }
  if (value.empty()) return Fail(kNameIDEmpty.Make());
  return ValidateText(kNameIDText, value);
}

Status ValidateAttributeName(std::string_view name) {
  if (name.empty()) return Fail(kAttributeNoName.Make());
  QO_TRY(ValidateText(kAttributeNameText, name));
  if (StartsWithFold(name, kAWSAttributeNamespace) &&
      !StartsWithFold(name, kAWSAccessControlPrefix)) {
    return Fail(kAttributeAWS.Make({reason::Quote(name)}));
  }
  return Ok();
}

Status ValidateAttributeValue(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    Rune r = DecodeRune(value, i);
    if (IsControlOrFormat(r.value)) return Fail(kAttributeValueNotPlain.Make());
    i += r.width;
  }
  return RefuseXMLUnsafe(kAttributeValueXMLUnsafe, value);
}

Result<std::string> ValidateSAMLProviderARN(std::string_view arn) {
  if (!IsSAMLProviderARN(arn)) {
    return Fail(kProviderARN.Make({reason::Quote(arn)}));
  }
  return std::string(arn.substr(13, 12));
}

Result<std::string> ValidateRoleARN(std::string_view arn) {
  std::optional<std::string> account = awsarn::ParseRole(arn);
  if (!account) return Fail(kRoleARN.Make({reason::Quote(arn)}));
  QO_TRY(RefuseXMLUnsafe(kRoleARNXMLUnsafe, arn));
  if (arn.find(',') != std::string_view::npos) {
    return Fail(kRoleARNComma.Make({reason::Quote(arn)}));
  }
  return *account;
}

bool IsASCIIHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsSAMLProviderARN(std::string_view arn) {
  constexpr std::string_view kPrefix = "arn:aws:iam::";
  constexpr std::string_view kType = ":saml-provider/";
  if (!arn.starts_with(kPrefix)) return false;
  std::string_view rest = arn.substr(kPrefix.size());
  if (rest.size() < 12) return false;
  for (char c : rest.substr(0, 12)) {
    if (c < '0' || c > '9') return false;
  }
  rest = rest.substr(12);
  if (!rest.starts_with(kType)) return false;
  std::string_view name = rest.substr(kType.size());
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsRequestID(std::string_view id) {
  if (id.empty()) return false;
  char first = id[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
        first == '_')) {
    return false;
  }
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const Error& CreateWithCreateApp() {
  static const Error error =
      reason::New("saml2_reason_create_with_create_app",
                  "a Generic or AWS connected app is created with create-app");
  return error;
}
const Error& IdPSerialMismatch() {
  static const Error error =
      reason::New("saml2_reason_idp_serial_mismatch",
                  "SP idp_serial does not match the presented IdP");
  return error;
}
const Error& StoredSPRefused() {
  static const Error error = reason::New(
      "saml2_reason_stored_sp_refused",
      "this connected app breaks a sign-in rule and must be created again");
  return error;
}

}  // namespace qo::saml2validate
