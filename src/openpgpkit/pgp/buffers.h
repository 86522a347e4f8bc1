// Large message buffers. A 100 MB body touched 4 KiB page by page spends
// more time in page faults than in the cipher, so the buffers that hold a
// whole body ask the kernel for huge pages before their first write.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qo::openpgpkit::pgp {

// Advises huge pages for the whole 2 MiB pages inside [data, data + size)
// that nothing has written yet; a hint only, so failures are ignored.
inline void AdviseHugePages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  auto begin = reinterpret_cast<uintptr_t>(data);
  uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace qo::openpgpkit::pgp
