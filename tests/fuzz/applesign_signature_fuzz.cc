// A --signature file's content, in every form it may take, against a digest.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "applesign/signatures.h"

namespace {

// A fixed self-signed RSA certificate is not needed: a certificate-less
// check refuses every candidate, which still decodes them all.
const qo::applesign::Certificate kNone{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<qo::applesign::Digest> digests = {{"arm64", std::string(32, 'd')}};
  (void)qo::applesign::MatchSignature(kNone, digests, bytes);
  return 0;
}
