// AWS Signature Version 4 for the query-protocol calls qo makes: a POST
// whose signed headers are content-type, host, x-amz-date and, with a
// session token, x-amz-security-token.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "frame/http.h"

namespace qo::aws {

// The keys a request is signed with.
struct SigningKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

// Sets X-Amz-Date (from `now`), X-Amz-Security-Token (with a session token)
// and Authorization on the request for the scope
// <date>/<region>/<service>/aws4_request. The URL must be absolute.
Status Sign(http::Request& request, const SigningKeys& keys,
            std::string_view region, std::string_view service, Time now);

}  // namespace qo::aws
