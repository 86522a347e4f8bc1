// Agent requests against the keyring and answers read by the client:
// nothing crashes and every request gets an answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock.h"
#include "ssh/agent.h"
#include "ssh/keyring.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static qo::FakeClock clock(qo::Time(std::chrono::seconds(1'800'000'000)));
  qo::ssh::Keyring ring(clock);
  Check(!qo::ssh::HandleRequest(ring, input).empty());
  (void)qo::ssh::ParseIdentities(input);
  (void)qo::ssh::ParseAddedKey(input);
  return 0;
}
