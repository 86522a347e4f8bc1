// Wiping secrets from memory before it is reused or freed.
#pragma once

#include <cstddef>

namespace qo::crypto {

// Zeroes n bytes at p in a way the compiler may not remove. Large buffers
// (the working states of the lattice schemes) are cleared at memset speed.
void Wipe(void* p, size_t n);

}  // namespace qo::crypto
