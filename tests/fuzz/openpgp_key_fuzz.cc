// Key rings and key inspection over any bytes (binary, or armored when the
// input is armor): no crash, no read outside the input, and every subkey
// kept has a 20-octet fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "openpgpkit/inspect.h"
#include "openpgpkit/pgp/keyring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  namespace kit = qo::openpgpkit;
  if (auto ring = kit::pgp::ReadKeyRing(input)) {
    for (const auto& key : *ring) {
      if (key.primary.fingerprint.size() != 20) std::abort();
      for (const auto& sub : key.subkeys) {
        if (sub.key.fingerprint.size() != 20) std::abort();
      }
    }
  }
  if (auto info = kit::InspectTransferableKey(input)) {
    if (info->user_id.empty() && info->identities.empty()) std::abort();
  }
  (void)kit::CheckSetPrimaryUserID(input, "a");
  (void)kit::PlanRevokeUserID(input, "a");
  return 0;
}
