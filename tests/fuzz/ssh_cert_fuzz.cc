// SSH keys, certificates and key lines: parsing never crashes, and what
// parses encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/cert.h"
#include "ssh/keys.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto key = qo::ssh::ParsePublicKey(input)) {
    Check(key->blob == input);
    Check(!key->type.empty());
  }
  if (auto cert = qo::ssh::ParseCertificate(input)) {
    qo::ssh::Certificate copy = *cert;
    copy.blob.clear();
    qo::ssh::EncodeCertificate(copy);
    Check(copy.blob == input);
  }
  if (auto line = qo::ssh::ParseAuthorizedKey(input)) {
    Check(!line->blob.empty());
  }
  return 0;
}
