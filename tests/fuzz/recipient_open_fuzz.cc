// Released results over any bytes, opened with one fixed recipient key set
// and without keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recipient/recipient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qo::recipient::Keys* keys = [] {
    auto made = qo::recipient::New();
    if (!made) std::abort();
    return new qo::recipient::Keys(std::move(*made));
  }();
  if (size > (1 << 20)) return 0;
  ::quellora::vaultuse::v1::ReleaseResult result;
  if (!result.ParseFromArray(data, static_cast<int>(size))) return 0;
  qo::recipient::Sealed sealed{
      std::string_view(reinterpret_cast<const char*>(keys->private_set.data()),
                       keys->private_set.size()),
      keys->id};
  (void)qo::recipient::OpenResult(&result, &sealed);
  // Without keys only a clear value opens, and to exactly its bytes (an
  // empty one included).
  // (Through a const view: the non-const clear_value() clears the oneof.)
  const auto& released = result;
  auto clear = qo::recipient::OpenResult(&released, nullptr);
  if (clear &&
      (released.value_case() != ::quellora::vaultuse::v1::ReleaseResult::kClearValue ||
       std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()) !=
           released.clear_value())) {
    std::abort();
  }
  return 0;
}
