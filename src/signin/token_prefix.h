// The markers with which the service starts the tokens it issues. They are
// the service's values; the local test service reads them from this file, so
// both sides always agree.
#pragma once

#include <string_view>

namespace qo::signin {

// A session token: this prefix, then a JWT.
inline constexpr std::string_view kSessionTokenPrefix = "qosess_";
// A refresh token: this prefix, then a JWT.
inline constexpr std::string_view kRefreshTokenPrefix = "qorefresh_";
// A service token: this prefix, then its body.
inline constexpr std::string_view kServiceTokenPrefix = "qost_";

static_assert(kSessionTokenPrefix.size() == 7);
static_assert(kRefreshTokenPrefix.size() == 10);
static_assert(kServiceTokenPrefix.size() == 5);

}  // namespace qo::signin
