// STS answers as qo reads them: credentials from an assume-role answer, and
// the expiry of a SAML response or a JWT. None of them may crash, and read
// credentials always carry both keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "aws/sts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qo::Result<qo::aws::Credentials> read =
      qo::aws::ReadCredentials("sts:AssumeRoleWithSAML", text);
  if (read && (read->access_key_id.empty() || read->secret_access_key.empty())) std::abort();
  (void)qo::aws::TokenExpiry(text);
  (void)qo::aws::SourceIdentity(text);
  return 0;
}
