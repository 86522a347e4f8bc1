// Names in SAML service-provider metadata: ACS locations and AWS's sign-in
// endpoints.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "frame/http.h"
#include "quellora/oasis/saml/v2/metadata.pb.h"

namespace qo::saml2names {

// AWS's SAML sign-in hosts, one per partition: commercial, GovCloud (US),
// China, European Sovereign Cloud.
inline constexpr std::array<std::string_view, 4> kAWSSignInHosts = {
    "signin.aws.amazon.com", "signin.amazonaws-us-gov.com",
    "signin.amazonaws.cn", "signin.amazonaws.eu"};
// The entity ID prefix of AWS's SAML service providers (compared lower-case).
inline constexpr std::string_view kAWSSAMLAudiencePrefix =
    "urn:amazon:webservices";
// The path prefix of IAM Identity Center's SAML endpoints.
inline constexpr std::string_view kIdentityCenterPathPrefix = "/platform/saml/";
inline constexpr std::string_view kHTTPPostBinding =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";

// Every non-empty ACS location of the SP descriptors, in order.
std::vector<std::string> ACSLocations(
    const quellora::oasis::saml::v2::Metadata& metadata);
// The non-empty HTTP-POST ACS locations, the first default one moved first.
std::vector<std::string> PostACSLocations(
    const quellora::oasis::saml::v2::Metadata& metadata);

// A URL on any AWS partition's sign-in host (or a text naming one when it is
// no URL with a host), except IAM Identity Center's endpoints.
bool IsAWSSignInURL(std::string_view location);
// The same for a location without white space at either end, given its
// parse.
bool IsAWSSignInURL(std::string_view trimmed, const Result<http::URL>& url);
// An https URL on the commercial sign-in host, except Identity Center's.
bool IsAWSCommercialSignInURL(std::string_view location);
// The same given the location's parse.
bool IsAWSCommercialSignInURL(const Result<http::URL>& url);
// An AWS sign-in URL or AWS's SAML audience.
bool IsAWSAudience(std::string_view audience);

}  // namespace qo::saml2names
