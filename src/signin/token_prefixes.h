// The service's markers at the start of its tokens. The local fake of the
// service reads this file, so both sides use the same values.
#pragma once

#include <string_view>

namespace qo::tokenprefix {

// A session token: this, then a JWT.
inline constexpr std::string_view kSession = "qosess_";
// A refresh token: this, then a JWT.
inline constexpr std::string_view kRefresh = "qorefresh_";
// A service token: this, then its body.
inline constexpr std::string_view kService = "qost_";

static_assert(kSession.size() == 7 && kRefresh.size() == 10 &&
              kService.size() == 5);

}  // namespace qo::tokenprefix
