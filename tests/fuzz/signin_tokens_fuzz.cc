// Token answers and JWT payloads from the server: decoding never crashes,
// claims that read are complete, and expiries stay in the time type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "signin/flows/call.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  using namespace qo::signin;

  qo::Result<Claims> claims = ParseClaims("qosess_" + std::string(input));
  if (claims) Check(!claims->subject.empty() && claims->expiry != 0);
  (void)qo::signin::Expiry(input);

  TokenResponse answer;
  JsonFields fields;
  answer.Bind(fields);
  if (!fields.Decode(input)) return 0;
  (void)answer.RefusalText();
  qo::Result<Tokens> tokens = answer.ToTokens();
  if (tokens) {
    Check(tokens->session == answer.access_token);
    Check(tokens->refresh == answer.refresh_token);
  }
  return 0;
}
