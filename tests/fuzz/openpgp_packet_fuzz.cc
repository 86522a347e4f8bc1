// OpenPGP framing and session-key packets over any bytes: every view stays
// inside the input, and a packet found is one that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "openpgpkit/packet.h"
#include "openpgpkit/pkesk.h"

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() &&
                          part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto p = qo::openpgpkit::SplitPacket(input)) {
    if (!Inside(p->body, input) || !Inside(p->rest, input)) std::abort();
  }
  if (auto m = qo::openpgpkit::DecodeMPI(input)) {
    if (!Inside(m->value, input) || !Inside(m->rest, input)) std::abort();
  }
  if (auto k = qo::openpgpkit::ParsePKESK(input)) {
    if (!Inside(k->wrapped_session_key, input) || !Inside(k->rsa_ciphertext, input) ||
        !Inside(k->ephemeral_public, input) || !Inside(k->mlkem_ciphertext, input)) {
      std::abort();
    }
  }
  if (auto first = qo::openpgpkit::FirstPKESK(input)) {
    if (!qo::openpgpkit::ParsePKESK(*first)) std::abort();
  }
  std::string fingerprint(20, '\0');
  const std::string keys[] = {fingerprint};
  (void)qo::openpgpkit::ChooseSessionKeyPacket(input, keys, "k");
  return 0;
}
