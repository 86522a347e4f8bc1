// URLs from any text: parsing never crashes, the decoded path re-escaped
// matches the written path exactly when no raw form is needed, and the AWS
// sign-in tests answer for every text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "connectedapp/saml2names.h"
#include "frame/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qo::Result<qo::http::URL> url = qo::http::ParseURL(text);
  if (url) {
    // "*" alone is Go's one path that is taken as it stands.
    bool same = qo::http::EscapePath(url->decoded_path) == url->path;
    if (text.substr(0, text.find('#')) != "*" && same == url->needs_raw_path) {
      std::fprintf(stderr, "raw-path flag disagrees with re-escaping\n");
      std::abort();
    }
    std::string clean = qo::http::CleanPath(url->decoded_path);
    if (qo::http::CleanPath(clean) != clean) {
      std::fprintf(stderr, "a cleaned path cleans again to something else\n");
      std::abort();
    }
    (void)qo::http::Hostname(*url);
  }
  (void)qo::saml2names::IsAWSSignInURL(text);
  (void)qo::saml2names::IsAWSCommercialSignInURL(text);
  (void)qo::saml2names::IsAWSAudience(text);
  return 0;
}
