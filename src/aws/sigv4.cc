/*
 * Signs an HTTP request with AWS Signature Version 4. Sign sets the date and token headers, hashes
 * a canonical text of the request, derives a key from the secret through a chain of HMACs and
 * writes the Authorization header. The method, URL, Content-Type and body all enter the signature,
 * so they must be final before the call and stay unchanged after it.
 */
#include "aws/sigv4.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/hex.h"
#include "crypto/nist.h"
#include "crypto/wipe.h"

namespace qo::aws {
namespace {

crypto::ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void Wipe(std::string& s) { crypto::Wipe(s.data(), s.size()); }

// Keeps the digest as 32 raw bytes, zero bytes included, so that it can serve as the next HMAC
// key; hex is applied only where text is needed.
std::string Text(const std::array<uint8_t, 32>& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string Hmac(std::string_view key, std::string_view data) {
  return Text(crypto::HmacSha256(AsBytes(key), AsBytes(data)));
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Inner runs of blanks count as one.
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host header as a client sends it: the port only when it is not the
// scheme's default.
std::string HostOf(const http::URL& url) {
  std::string host = url.unescaped_host;
  auto colon = host.rfind(':');
  // A "]" after the last colon means the colon is part of an IPv6 address: "[::1]" is left whole,
  // while "[::1]:443" under https becomes "[::1]".
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    if ((url.scheme == "https" && port == "443") ||
        (url.scheme == "http" && port == "80")) {
      host.resize(colon);
    }
  }
  return host;
}

}  // namespace

Status Sign(http::Request& request, const SigningKeys& keys,
            std::string_view region, std::string_view service, Time now) {
  QO_ASSIGN_OR_RETURN(http::URL url, http::ParseURL(request.url));
  if (url.scheme.empty() || url.host.empty()) {
    return Failf("signing {:?}: not an absolute URL", request.url);
  }
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string amz_date = stamp;
  // The day is cut from the stamp itself, so the header and the scope agree even around midnight
  // UTC.
  std::string date = amz_date.substr(0, 8);

  request.headers.Set("X-Amz-Date", amz_date);
  if (!keys.session_token.empty()) {
    request.headers.Set("X-Amz-Security-Token", keys.session_token);
  } else {
    // Removes a token left by an earlier signing with other keys, which would otherwise be sent
    // along unsigned.
    request.headers.Del("X-Amz-Security-Token");
  }
  std::vector<std::pair<std::string, std::string>> signed_headers = {
      {"content-type", Trim(request.headers.Get("Content-Type"))},
      {"host", HostOf(url)},
      {"x-amz-date", amz_date},
  };
  if (!keys.session_token.empty()) {
    signed_headers.emplace_back("x-amz-security-token", Trim(keys.session_token));
  }
  // The signature format wants the headers sorted by name. Names and lines are then built in one
  // loop, which keeps their order equal.
  std::sort(signed_headers.begin(), signed_headers.end());
  std::string names, lines;
  for (const auto& [name, value] : signed_headers) {
    if (!names.empty()) names.push_back(';');
    names += name;
    lines += name + ":" + value + "\n";
  }
  std::string path = url.path.empty() ? "/" : url.path;
  // Each header line ends in a newline and the format adds another, which gives the empty line
  // required before the names.
  std::string canonical = fmt::format(
      "{}\n{}\n{}\n{}\n{}\n{}", request.method, path, url.raw_query, lines, names,
      HexEncode(Text(crypto::Sha256Sum(AsBytes(request.body)))));
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                    HexEncode(Text(crypto::Sha256Sum(AsBytes(canonical)))));
  std::string key = "AWS4" + keys.secret_access_key;
  // Each result is the key of the next step, in the order of the scope's parts, so the final key
  // works only for this day, region and service.
  std::string k_date = Hmac(key, date);
  std::string k_region = Hmac(k_date, region);
  std::string k_service = Hmac(k_region, service);
  std::string k_signing = Hmac(k_service, "aws4_request");
  std::string signature = HexEncode(Hmac(k_signing, to_sign));
  // Any of the derived keys would be enough to sign within its scope, so they are wiped along with
  // the secret.
  for (std::string* secret : {&key, &k_date, &k_region, &k_service, &k_signing}) {
    Wipe(*secret);
  }
  request.headers.Set(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  keys.access_key_id, scope, names, signature));
  return Ok();
}

}  // namespace qo::aws
