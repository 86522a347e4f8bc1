// The rules of SAML 2.0 sign-ins: service-provider metadata, NameID formats
// and values, attribute names and values, and the ARNs of AWS's Role
// attribute.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/reason.h"
#include "base/result.h"
#include "quellora/oasis/saml/v2/metadata.pb.h"

namespace qo::saml2validate {

inline constexpr size_t kMaxAppACSLocations = 64;
inline constexpr size_t kMaxAppURLBytes = 2048;
inline constexpr size_t kMaxPersistentNameIDLength = 256;
inline constexpr size_t kMaxInResponseToLength = 256;

inline constexpr std::string_view kNameIDEmail =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
inline constexpr std::string_view kNameIDPersistent =
    "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
inline constexpr std::string_view kNameIDTransient =
    "urn:oasis:names:tc:SAML:2.0:nameid-format:transient";
inline constexpr std::string_view kNameIDUnspecified =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";
inline constexpr std::array<std::string_view, 4> kNameIDFormats = {
    kNameIDEmail, kNameIDPersistent, kNameIDTransient, kNameIDUnspecified};

// AWS's SAML attribute namespace and the part of it other apps may use.
inline constexpr std::string_view kAWSAttributeNamespace =
    "https://aws.amazon.com/SAML/Attributes/";
inline constexpr std::string_view kAWSAccessControlPrefix =
    "https://aws.amazon.com/SAML/Attributes/AccessControl:";

// A group of refusals of one SAML text.
struct TextRefusals {
  reason::Refusal spaces;
  reason::Refusal not_plain;
  reason::Refusal xml_unsafe;
};
extern const TextRefusals kNameIDText;
extern const TextRefusals kAttributeNameText;

Status ValidateAppMetadata(const quellora::oasis::saml::v2::Metadata& metadata,
                           bool aws_app);
Status ValidateNameIDFormat(std::string_view format);
Status ValidateNameID(std::string_view format, std::string_view value);
Status ValidateAttributeName(std::string_view name);
Status ValidateAttributeValue(std::string_view value);
// The 12-digit account of an IAM SAML provider ARN in the aws partition.
Result<std::string> ValidateSAMLProviderARN(std::string_view arn);
// The account of a role ARN the Role attribute can carry.
Result<std::string> ValidateRoleARN(std::string_view arn);

// Character rules.
bool IsControlOrFormat(char32_t c);
Status ValidateText(const TextRefusals& group, std::string_view value);
// Whole-string matchers.
bool IsASCIIHost(std::string_view host);           // [A-Za-z0-9.-]+
bool IsSAMLProviderARN(std::string_view arn);       // arn:aws:iam::\d{12}:saml-provider/[\w.-]{1,128}
bool IsRequestID(std::string_view id);              // [A-Za-z_][A-Za-z0-9_.-]*

// Fixed refusals no operation here raises.
const Error& CreateWithCreateApp();
const Error& IdPSerialMismatch();
const Error& StoredSPRefused();

}  // namespace qo::saml2validate
