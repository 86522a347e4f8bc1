#include "crypto/wipe.h"

#include <openssl/crypto.h>

#include <cstring>

namespace qo::crypto {

void Wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
#if defined(__GLIBC__)
  // glibc clears with its vectorised memset and keeps the store.
  explicit_bzero(p, n);
#else
  OPENSSL_cleanse(p, n);
#endif
}

}  // namespace qo::crypto
