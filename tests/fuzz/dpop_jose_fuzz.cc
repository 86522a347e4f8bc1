// The JOSE form of signatures a key store gives back: any bytes are refused
// or give exactly 64 bytes, and a refusal is one of the two known texts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "signin/cliauth/dpop.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto jose = qo::cliauth::JoseSignature(std::span<const uint8_t>(data, size));
  if (jose) {
    Check(jose->size() == 64);
  } else {
    const std::string& text = jose.error().Text();
    Check(text == "DPoP sign: the key returned a malformed signature" ||
          text == "DPoP sign: the key returned a signature out of range");
  }
  return 0;
}
