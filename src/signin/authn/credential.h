// What an account proves itself with in the first exchange of the token
// chain: a person's session, a service-account key or a workload binding.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace qo::authn {

// Form parameters of a token exchange, one value per name, kept in name
// order (the order in which they are encoded).
using FormValues = std::map<std::string, std::string>;

class Credential {
 public:
  virtual ~Credential() = default;
  // The parameters of the identity exchange. `issuer` is the authentication
  // service's issuer: the lower-case scheme and host of its URL followed by
  // "/authn". `renew` is set on the second attempt after the server refused
  // the credential. May be called from several threads.
  virtual Result<FormValues> Form(const Context& ctx, std::string_view issuer,
                                  bool renew) = 0;
};

}  // namespace qo::authn
