#include "connectedapp/saml2names.h"

#include "base/strings.h"
#include "connectedapp/unicode_text.h"
#include "frame/http.h"

namespace qo::saml2names {
namespace {

std::string NormalizeHost(std::string_view host) {
  std::string out = unicodetext::ToLower(host);
  if (out.ends_with('.')) out.pop_back();
  return out;
}

bool HostIsOrUnder(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool IsIdentityCenterEndpoint(const http::URL& url) {
  return url.scheme == "https" && !url.needs_raw_path &&
         url.decoded_path.find('%') == std::string::npos &&
         http::CleanPath(url.decoded_path) == url.decoded_path &&
         url.decoded_path.starts_with(kIdentityCenterPathPrefix);
}

bool UnderAnySignInHost(std::string_view host) {
  for (std::string_view sign_in : kAWSSignInHosts) {
    if (HostIsOrUnder(host, sign_in)) return true;
  }
  return false;
}

template <typename Keep>
void Walk(const quellora::oasis::saml::v2::Metadata& metadata, Keep keep) {
  if (!metadata.has_entity_descriptor()) return;
  for (const auto& sp : metadata.entity_descriptor().sp_sso_descriptor()) {
    for (const auto& acs : sp.assertion_consumer_service()) keep(acs);
  }
}

}  // namespace

std::vector<std::string> ACSLocations(
    const quellora::oasis::saml::v2::Metadata& metadata) {
  std::vector<std::string> out;
  Walk(metadata, [&](const auto& acs) {
    if (!acs.base().location().empty()) out.push_back(acs.base().location());
  });
  return out;
}

std::vector<std::string> PostACSLocations(
    const quellora::oasis::saml::v2::Metadata& metadata) {
  std::vector<std::string> out;
  size_t first_default = std::string::npos;
  Walk(metadata, [&](const auto& acs) {
    if (acs.base().binding() != kHTTPPostBinding ||
        acs.base().location().empty()) {
      return;
    }
    if (acs.is_default() && first_default == std::string::npos) {
      first_default = out.size();
    }
    out.push_back(acs.base().location());
  });
  if (first_default != std::string::npos && first_default > 0) {
    std::string moved = std::move(out[first_default]);
    out.erase(out.begin() + static_cast<ptrdiff_t>(first_default));
    out.insert(out.begin(), std::move(moved));
  }
  return out;
}

bool IsAWSSignInURL(std::string_view location) {
  std::string_view trimmed = TrimSpace(location);
  return IsAWSSignInURL(trimmed, http::ParseURL(trimmed));
}

bool IsAWSSignInURL(std::string_view trimmed, const Result<http::URL>& url) {
  if (url && !url->unescaped_host.empty()) {
    std::string host = NormalizeHost(http::Hostname(*url));
    if (HostIsOrUnder(host, kAWSSignInHosts[0]) &&
        IsIdentityCenterEndpoint(*url)) {
      return false;
    }
    return UnderAnySignInHost(host);
  }
  std::string lower = unicodetext::ToLower(trimmed);
  for (std::string_view sign_in : kAWSSignInHosts) {
    if (lower.find(sign_in) != std::string::npos) return true;
  }
  return false;
}

bool IsAWSCommercialSignInURL(std::string_view location) {
  return IsAWSCommercialSignInURL(http::ParseURL(location));
}

bool IsAWSCommercialSignInURL(const Result<http::URL>& url) {
  if (!url || url->scheme != "https" || url->unescaped_host.empty()) {
    return false;
  }
  std::string host = NormalizeHost(http::Hostname(*url));
  return HostIsOrUnder(host, kAWSSignInHosts[0]) &&
         !IsIdentityCenterEndpoint(*url);
}

bool IsAWSAudience(std::string_view audience) {
  if (IsAWSSignInURL(audience)) return true;
  return unicodetext::ToLower(TrimSpace(audience)).starts_with(kAWSSAMLAudiencePrefix);
}

}  // namespace qo::saml2names
