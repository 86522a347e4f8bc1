// An outside archive: the directory walk and the extraction of its root
// manifest stay within the input and within the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crx3/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view zip(reinterpret_cast<const char*>(data), size);
  auto archive = qo::zip::Archive::Open(zip);
  if (!archive) return 0;
  for (const qo::zip::Entry* entry : archive->FindAll("manifest.json")) {
    constexpr uint64_t kLimit = 1 << 20;
    auto bytes = archive->Extract(*entry, kLimit);
    if (bytes && (bytes->size() != entry->size || bytes->size() > kLimit)) {
      std::abort();
    }
  }
  return 0;
}
