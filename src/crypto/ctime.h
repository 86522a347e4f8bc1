// Marks values derived from secrets as public once they may be revealed.
// The constant-time checks run the code under valgrind's memcheck with the
// secrets marked undefined; a declassified value may then be branched on.
#pragma once

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define QO_CRYPTO_DECLASSIFY(p, n) ((void)VALGRIND_MAKE_MEM_DEFINED((p), (n)))
#else
#define QO_CRYPTO_DECLASSIFY(p, n) ((void)(p), (void)(n))
#endif
