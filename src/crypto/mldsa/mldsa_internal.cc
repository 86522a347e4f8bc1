// ML-DSA arithmetic, sampling, encodings and the three algorithms.
//
// Coefficients are int32 modulo q; in the NTT domain they are exact integers
// held as doubles (see PolyD), and the inverse NTT's final factor 1 / 256
// makes a pointwise product followed by it the plain product.
// Secret-dependent values are handled with arithmetic and masks only; the
// sole branches and indices on them are the rejection of a whole signing
// attempt, the acceptance of half-bytes in the sampling of s1 and s2 and of
// bytes in SampleInBall, all of which reveal only discarded values (they are
// declassified for the constant-time check).
#include "crypto/mldsa/mldsa_internal.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <numeric>
#include <type_traits>

#include "crypto/ctime.h"
#include "crypto/shake.h"
#include "crypto/wipe.h"

// The coefficient vectors are internal to this file: their argument ABI
// does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qo::crypto::mldsa::internal {
namespace {

constexpr int kN = 256;
constexpr int kD = 13;

struct Poly {
  int32_t c[kN];
};

// The polynomial loops are built for AVX-512, for AVX2 with FMA and plainly
// on x86-64, and the loader picks the variant the processor supports.
// Only with GCC: clang 16 leaves the inline callees of cloned functions
// unemitted and refuses vector arguments passed from them (its builds here
// are the fuzzing ones, which need no speed).
// Nor under ThreadSanitizer, which instruments the loader's resolvers: they
// run before it has started.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define QO_MLDSA_VECTOR \
  [[gnu::target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")]]
#else
#define QO_MLDSA_VECTOR
#endif

template <typename T>
void Wipe(T& value) {
  crypto::Wipe(&value, sizeof value);
}

// ---- Field arithmetic ----------------------------------------------------

constexpr int64_t PowMod(int64_t base, int64_t exp) {
  int64_t result = 1;
  base %= kQ;
  while (exp > 0) {
    if (exp & 1) result = result * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return result;
}

constexpr int BitReverse8(int x) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

// A representative in [-6283009, 6283007], for a <= 2^31 - 2^22 - 1. Small
// values (|a| < 2^22) come out unchanged, and so do small values plus or
// minus q.
inline int32_t Reduce32(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value.
inline int32_t CAddQ(int32_t a) { return a + ((a >> 31) & kQ); }

// The representative in [0, q).
inline int32_t Freeze(int32_t a) { return CAddQ(Reduce32(a)); }

// ---- Polynomials ---------------------------------------------------------

// The NTT domain is in double precision, four coefficients to a vector:
// every product there (a coefficient and a root, two coefficients, or a sum
// of up to seven such products) stays below 2^53, so it is exact, and
// reducing it takes one rounded quotient, t = round(x / q), and one exact
// x - t q. Rounding is by adding and removing 1.5 * 2^52, which leaves the
// nearest integer for |x / q| < 2^51. Whether the compiler fuses these steps
// into multiply-adds changes at most which representative comes out.
using V4d [[gnu::vector_size(32)]] = double;
using V4i [[gnu::vector_size(16)]] = int32_t;

// A polynomial in the NTT domain: exact integers, |c| < 6q.
struct PolyD {
  V4d v[kN / 4];
};

constexpr double kQd = kQ;
constexpr double kQInvD = 1.0 / kQ;
constexpr double kRound = 6755399441055744.0;  // 1.5 * 2^52

// x mod q with |result| <= q / 2 + 1, for |x| < 2^53.
inline V4d ReduceD(V4d x) {
  const V4d t = (x * kQInvD + kRound) - kRound;
  return x - t * kQd;
}

inline V4d Splat(double x) { return V4d{x, x, x, x}; }

// Plain roots: 1753^brv8(i) mod q, centred.
constexpr std::array<int32_t, kN> MakePlainZetas() {
  std::array<int32_t, kN> zetas{};
  for (int i = 0; i < kN; ++i) {
    int64_t v = PowMod(1753, BitReverse8(i));
    if (v > kQ / 2) v -= kQ;
    zetas[i] = static_cast<int32_t>(v);
  }
  return zetas;
}
constexpr std::array<int32_t, kN> kPlainZetas = MakePlainZetas();

// The inverse transform's roots, negated, in the order its layers meet
// them: the layer of length len uses block b's at 256 - 256 / len + b.
constexpr std::array<double, kN> MakeInvZetasD() {
  std::array<double, kN> z{};
  int k = kN, o = 0;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len)
      z[o++] = -kPlainZetas[--k];
  }
  return z;
}
constexpr std::array<double, kN> kInvZetasD = MakeInvZetasD();

// A root and its quotient by q: multiplying by it needs no dependent
// product before the rounding (see MulRoot).
struct Root {
  V4d z, zq;
};

constexpr std::array<double, kN> Quotients(const std::array<double, kN>& z) {
  std::array<double, kN> out{};
  for (int i = 0; i < kN; ++i) out[i] = z[i] / kQd;
  return out;
}

// zeta y mod q, |result| <= q / 2 + 1, for |zeta y| < 2^52: the quotient
// is rounded from y (zeta / q), which runs beside the exact product.
inline V4d MulRoot(V4d y, const Root& r) {
  const V4d t = (y * r.zq + kRound) - kRound;
  // t q comes first so that it, not the product, is fused into the
  // subtraction: the product then runs beside the rounding.
  const V4d tq = t * kQd;
  const V4d p = r.z * y;
  return p - tq;
}

// Polynomials in the NTT domain keep each group of eight coefficients
// x0..x7 as the vectors (x0 x2 x4 x6) and (x1 x3 x5 x7): the last layer
// pairs them lane by lane, and the layer before needs only one exchange of
// vector halves. Only the transforms and ToA see this order.

// The roots of the two shortest layers for the i-th group of eight, in the
// lane orders the butterflies use.
struct ShortRoots {
  double fwd2[32][4], fwd1[32][4];
  double inv1[32][4], inv2[32][4];
  double fwd2q[32][4], fwd1q[32][4];
  double inv1q[32][4], inv2q[32][4];
};
constexpr ShortRoots MakeShortRoots() {
  ShortRoots z{};
  for (int i = 0; i < 32; ++i) {
    // Length 2 on (x0 x1 x4 x5) against (x2 x3 x6 x7): blocks 2i, 2i + 1.
    const int len2[4] = {2 * i, 2 * i, 2 * i + 1, 2 * i + 1};
    // Length 1 on (x0 x2 x4 x6) against (x1 x3 x5 x7): pairs 4i .. 4i + 3.
    const int len1[4] = {4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3};
    for (int k = 0; k < 4; ++k) {
      z.fwd2[i][k] = kPlainZetas[64 + len2[k]];
      z.fwd1[i][k] = kPlainZetas[128 + len1[k]];
      z.inv1[i][k] = kInvZetasD[len1[k]];
      z.inv2[i][k] = kInvZetasD[128 + len2[k]];
      z.fwd2q[i][k] = z.fwd2[i][k] / kQd;
      z.fwd1q[i][k] = z.fwd1[i][k] / kQd;
      z.inv1q[i][k] = z.inv1[i][k] / kQd;
      z.inv2q[i][k] = z.inv2[i][k] / kQd;
    }
  }
  return z;
}
constexpr ShortRoots kShort = MakeShortRoots();

inline Root LoadRoot(const double (&z)[4], const double (&zq)[4]) {
  return {V4d{z[0], z[1], z[2], z[3]}, V4d{zq[0], zq[1], zq[2], zq[3]}};
}


inline void StoreD(int32_t* p, V4d x) {
  const V4i v = __builtin_convertvector(x, V4i);
  std::memcpy(p, &v, sizeof v);
}

// The transforms work on eight vectors held in registers at a time, in
// passes of three layers over the polynomial: the longest three on the
// vectors j, j + 8, ..., j + 56, the next three on eight consecutive ones;
// the two shortest, within vectors, take a pass of their own.

constexpr std::array<double, kN> MakeZetasD() {
  std::array<double, kN> z{};
  for (int i = 0; i < kN; ++i) z[i] = kPlainZetas[i];
  return z;
}
constexpr std::array<double, kN> kZetasD = MakeZetasD();
constexpr std::array<double, kN> kZetasQ = Quotients(kZetasD);
constexpr std::array<double, kN> kInvZetasQ = Quotients(kInvZetasD);

// 1 / 256 mod q, and that times the last root of the inverse, centred.
constexpr double kInvScale = -32736;
constexpr double kInvScaledRoot = [] {
  int64_t v = static_cast<int64_t>(kInvZetasD[254]) * -32736 % kQ;
  if (v > kQ / 2) v -= kQ;
  if (v < -kQ / 2) v += kQ;
  return static_cast<double>(v);
}();

inline Root FwdRoot(int i) { return {Splat(kZetasD[i]), Splat(kZetasQ[i])}; }
inline Root InvRoot(int i) {
  return {Splat(kInvZetasD[i]), Splat(kInvZetasQ[i])};
}

// x, y -> x + zeta y, x - zeta y.
inline void Butterfly(V4d& x, V4d& y, const Root& r) {
  const V4d t = MulRoot(y, r);
  y = x - t;
  x = x + t;
}

// x, y -> x + y, zeta (x - y) (zeta already negated).
inline void InvButterfly(V4d& x, V4d& y, const Root& r) {
  const V4d t = x;
  x = t + y;
  y = MulRoot(t - y, r);
}

// The lengths 2 and 1 on the natural (x0 x1 x2 x3) (x4 x5 x6 x7) of the
// i-th group of eight, leaving the NTT-domain order.
inline void NttShort(V4d& a, V4d& b, int i) {
  V4d lo = __builtin_shufflevector(a, b, 0, 1, 4, 5);
  V4d hi = __builtin_shufflevector(a, b, 2, 3, 6, 7);
  V4d t = MulRoot(hi, LoadRoot(kShort.fwd2[i], kShort.fwd2q[i]));
  const V4d lo2 = lo + t, hi2 = lo - t;  // x0 x1 x4 x5 and x2 x3 x6 x7
  lo = __builtin_shufflevector(lo2, hi2, 0, 4, 2, 6);  // x0 x2 x4 x6
  hi = __builtin_shufflevector(lo2, hi2, 1, 5, 3, 7);  // x1 x3 x5 x7
  t = MulRoot(hi, LoadRoot(kShort.fwd1[i], kShort.fwd1q[i]));
  a = lo + t;
  b = lo - t;
}

// The lengths 1 and 2 of the inverse, back to the natural order.
inline void InvNttShort(V4d& a, V4d& b, int i) {
  // The sums s are x0 x2 x4 x6, the differences d x1 x3 x5 x7.
  V4d s = a + b;
  V4d d = MulRoot(a - b, LoadRoot(kShort.inv1[i], kShort.inv1q[i]));
  const V4d lo = __builtin_shufflevector(s, d, 0, 4, 2, 6);  // x0 x1 x4 x5
  const V4d hi = __builtin_shufflevector(s, d, 1, 5, 3, 7);  // x2 x3 x6 x7
  s = lo + hi;
  d = MulRoot(lo - hi, LoadRoot(kShort.inv2[i], kShort.inv2q[i]));
  a = __builtin_shufflevector(s, d, 0, 1, 4, 5);
  b = __builtin_shufflevector(s, d, 2, 3, 6, 7);
}

// Coefficients below q in absolute value become below 5q + 8.
QO_MLDSA_VECTOR void Ntt(const Poly& p, PolyD& out) {
  V4d* v = out.v;
  // Converted first in one loop: GCC turns element loops into whole-vector
  // conversions, where its conversion of a single vector goes half by half.
  for (int i = 0; i < kN / 4; ++i) {
    for (int k = 0; k < 4; ++k) v[i][k] = p.c[4 * i + k];
  }
  const Root z1 = FwdRoot(1), z2 = FwdRoot(2),
             z3 = FwdRoot(3), z4 = FwdRoot(4),
             z5 = FwdRoot(5), z6 = FwdRoot(6),
             z7 = FwdRoot(7);
  for (int j = 0; j < 8; ++j) {
    V4d x[8];
    for (int k = 0; k < 8; ++k) x[k] = v[j + 8 * k];
    // Lengths 128, 64 and 32.
    for (int k = 0; k < 4; ++k) Butterfly(x[k], x[k + 4], z1);
    Butterfly(x[0], x[2], z2);
    Butterfly(x[1], x[3], z2);
    Butterfly(x[4], x[6], z3);
    Butterfly(x[5], x[7], z3);
    Butterfly(x[0], x[1], z4);
    Butterfly(x[2], x[3], z5);
    Butterfly(x[4], x[5], z6);
    Butterfly(x[6], x[7], z7);
    for (int k = 0; k < 8; ++k) v[j + 8 * k] = x[k];
  }
  for (int g = 0; g < 8; ++g) {
    V4d* x = v + 8 * g;
    // Lengths 16, 8 and 4.
    const Root z16 = FwdRoot(8 + g);
    for (int k = 0; k < 4; ++k) Butterfly(x[k], x[k + 4], z16);
    const Root z8a = FwdRoot(16 + 2 * g);
    const Root z8b = FwdRoot(17 + 2 * g);
    Butterfly(x[0], x[2], z8a);
    Butterfly(x[1], x[3], z8a);
    Butterfly(x[4], x[6], z8b);
    Butterfly(x[5], x[7], z8b);
    for (int m = 0; m < 4; ++m) {
      Butterfly(x[2 * m], x[2 * m + 1], FwdRoot(32 + 4 * g + m));
    }
  }
  // Lengths 2 and 1 in a pass of their own: the pairs are independent, so
  // their latency overlaps.
  for (int i = 0; i < kN / 8; ++i) NttShort(v[2 * i], v[2 * i + 1], i);
}

// Input below 2q in absolute value (it is overwritten), output below
// q / 2 + 2.
QO_MLDSA_VECTOR void InvNtt(PolyD& in, Poly& out) {
  V4d* v = in.v;
  for (int i = 0; i < kN / 8; ++i) InvNttShort(v[2 * i], v[2 * i + 1], i);
  for (int g = 0; g < 8; ++g) {
    V4d* x = v + 8 * g;
    // Lengths 4, 8 and 16.
    for (int m = 0; m < 4; ++m) {
      InvButterfly(x[2 * m], x[2 * m + 1],
                   InvRoot(192 + 4 * g + m));
    }
    const Root z8a = InvRoot(224 + 2 * g);
    const Root z8b = InvRoot(225 + 2 * g);
    InvButterfly(x[0], x[2], z8a);
    InvButterfly(x[1], x[3], z8a);
    InvButterfly(x[4], x[6], z8b);
    InvButterfly(x[5], x[7], z8b);
    const Root z16 = InvRoot(240 + g);
    for (int k = 0; k < 4; ++k) InvButterfly(x[k], x[k + 4], z16);
    // Every product so far was reduced, so only the sums have grown: to
    // 64 q in x[0] and 2 q + 4 in x[1], the rest at most q + 2. Reducing
    // those two keeps the products of the remaining layers below 2^49.
    x[0] = ReduceD(x[0]);
    x[1] = ReduceD(x[1]);
  }
  const Root z32a = InvRoot(248),
             z32b = InvRoot(249),
             z32c = InvRoot(250),
             z32d = InvRoot(251),
             z64a = InvRoot(252),
             z64b = InvRoot(253);
  // The last layer also applies the factor 1 / 256: its sums are
  // multiplied by f and its differences by f times its root.
  const Root f = {Splat(kInvScale), Splat(kInvScale / kQd)};
  const Root zf = {Splat(kInvScaledRoot), Splat(kInvScaledRoot / kQd)};
  for (int j = 0; j < 8; ++j) {
    V4d x[8];
    for (int k = 0; k < 8; ++k) x[k] = v[j + 8 * k];
    // Lengths 32, 64 and 128.
    InvButterfly(x[0], x[1], z32a);
    InvButterfly(x[2], x[3], z32b);
    InvButterfly(x[4], x[5], z32c);
    InvButterfly(x[6], x[7], z32d);
    InvButterfly(x[0], x[2], z64a);
    InvButterfly(x[1], x[3], z64a);
    InvButterfly(x[4], x[6], z64b);
    InvButterfly(x[5], x[7], z64b);
    for (int k = 0; k < 4; ++k) {
      const V4d t = x[k];
      x[k] = MulRoot(t + x[k + 4], f);
      x[k + 4] = MulRoot(t - x[k + 4], zf);
    }
    for (int k = 0; k < 8; ++k) StoreD(out.c + 4 * (j + 8 * k), x[k]);
  }
}

// out = a * b, below q / 2 + 2.
QO_MLDSA_VECTOR void PointwiseMul(PolyD& out, const PolyD& a, const PolyD& b) {
  for (int i = 0; i < kN / 4; ++i) out.v[i] = ReduceD(a.v[i] * b.v[i]);
}

// An entry of the matrix: below q, in the NTT-domain order of PolyD, kept
// in 32 bits so that the products stream half the memory.
struct PolyA {
  int32_t c[kN];
};

// A sampled entry into that order.
QO_MLDSA_VECTOR void ToA(const int32_t* c, PolyA& out) {
  using V8i [[gnu::vector_size(32)]] = int32_t;
  for (int i = 0; i < kN / 8; ++i) {
    V8i x;
    std::memcpy(&x, c + 8 * i, sizeof x);
    x = __builtin_shufflevector(x, x, 0, 2, 4, 6, 1, 3, 5, 7);
    std::memcpy(out.c + 8 * i, &x, sizeof x);
  }
}

QO_MLDSA_VECTOR void ReducePoly(Poly& p) {
  for (int32_t& c : p.c) c = Reduce32(c);
}

// out = sum_{j < l} a[j] * v[j] in the NTT domain, below q / 2 + 2. The
// products (a below q, v below 6q) are summed exactly, up to 7 of them.
QO_MLDSA_VECTOR void RowMul(PolyD& out, const PolyA* a, const PolyD* v, int l) {
  // Four vectors at a time: their sums are independent chains.
  for (int i = 0; i < kN / 4; i += 4) {
    V4d acc[4] = {};
    for (int j = 0; j < l; ++j) {
      for (int u = 0; u < 4; ++u) {
        V4d aj;  // an element loop, for one whole-vector conversion
        for (int k = 0; k < 4; ++k) aj[k] = a[j].c[4 * (i + u) + k];
        acc[u] += aj * v[j].v[i + u];
      }
    }
    for (int u = 0; u < 4; ++u) out.v[i + u] = ReduceD(acc[u]);
  }
}

// out[i] = sum_j a[i][j] * v[j] in the NTT domain.
template <int K, int L>
void MatrixMul(PolyD (&out)[K], const PolyA (&a)[K][L], const PolyD (&v)[L]) {
  static_assert(L <= 7);
  for (int i = 0; i < K; ++i) RowMul(out[i], a[i], v, L);
}

// 1 when some coefficient (centred) has |c| >= bound, else 0; constant time.
QO_MLDSA_VECTOR uint32_t NormAtLeast(const Poly& p, int32_t bound) {
  uint32_t bad = 0;
  for (int32_t x : p.c) {
    int32_t abs = x - ((x >> 31) & (2 * x));
    bad |= static_cast<uint32_t>(bound - 1 - abs) >> 31;
  }
  return bad;
}

// ---- Rounding ------------------------------------------------------------

// Power2Round for a in [0, q): returns a1, sets a0 with a = a1 2^13 + a0.
inline int32_t Power2Round(int32_t a, int32_t* a0) {
  int32_t a1 = (a + (1 << (kD - 1)) - 1) >> kD;
  *a0 = a - (a1 << kD);
  return a1;
}

// Decompose for a in [0, q): returns the high part r1, sets the low part r0
// (centred, with the wrap-around at q - 1 folded into r1 = 0).
template <int32_t Gamma2>
inline int32_t Decompose(int32_t a, int32_t* a0) {
  int32_t a1 = (a + 127) >> 7;
  if constexpr (Gamma2 == (kQ - 1) / 32) {
    a1 = (a1 * 1025 + (1 << 21)) >> 22;
    a1 &= 15;
  } else {
    static_assert(Gamma2 == (kQ - 1) / 88);
    a1 = (a1 * 11275 + (1 << 23)) >> 24;
    a1 ^= ((43 - a1) >> 31) & a1;
  }
  *a0 = a - a1 * 2 * Gamma2;
  *a0 -= (((kQ - 1) / 2 - *a0) >> 31) & kQ;
  return a1;
}

// UseHint for a in [0, q); public data only.
template <int32_t Gamma2>
inline int32_t UseHint(int32_t a, bool hint) {
  int32_t a0;
  int32_t a1 = Decompose<Gamma2>(a, &a0);
  if (!hint) return a1;
  if constexpr (Gamma2 == (kQ - 1) / 32) {
    return a0 > 0 ? (a1 + 1) & 15 : (a1 - 1) & 15;
  } else {
    if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
    return a1 == 0 ? 43 : a1 - 1;
  }
}

// ---- Per-coefficient steps of the algorithms (vectorised) ---------------

// gamma2 is (q - 1) / 32 or (q - 1) / 88: each helper runs the loop of the
// matching Decompose.
#define QO_MLDSA_BY_GAMMA2(gamma2, LOOP)        \
  do {                                           \
    if ((gamma2) == (kQ - 1) / 32) {             \
      constexpr int32_t kG2 = (kQ - 1) / 32;     \
      LOOP;                                      \
    } else {                                     \
      constexpr int32_t kG2 = (kQ - 1) / 88;     \
      LOOP;                                      \
    }                                            \
  } while (0)

// w in [0, q) and w1 = HighBits(w).
QO_MLDSA_VECTOR void HighBitsOfW(Poly& w, Poly& w1, int32_t gamma2) {
  QO_MLDSA_BY_GAMMA2(gamma2, for (int j = 0; j < kN; ++j) {
    const int32_t x = CAddQ(w.c[j]);
    int32_t x0;
    w.c[j] = x;
    w1.c[j] = Decompose<kG2>(x, &x0);
  });
}

// z = y + reduced z (the product c s1 after the inverse transform).
QO_MLDSA_VECTOR void AddReduced(Poly& z, const Poly& y) {
  for (int n = 0; n < kN; ++n) z.c[n] = y.c[n] + Reduce32(z.c[n]);
}

// r = w - c s2 in [0, q); r0 = LowBits(r) (into cs2's place).
QO_MLDSA_VECTOR void LowBitsOfR(Poly& r, Poly& cs2, const Poly& w,
                                int32_t gamma2) {
  QO_MLDSA_BY_GAMMA2(gamma2, for (int n = 0; n < kN; ++n) {
    const int32_t x = Freeze(w.c[n] - Reduce32(cs2.c[n]));
    int32_t x0;
    Decompose<kG2>(x, &x0);
    r.c[n] = x;
    cs2.c[n] = x0;
  });
}

// h = [HighBits(r + c t0) != HighBits(r)]; returns the number of ones.
QO_MLDSA_VECTOR uint32_t MakeHints(Poly& h, const Poly& r, const Poly& ct0,
                                   int32_t gamma2) {
  uint32_t count = 0;
  QO_MLDSA_BY_GAMMA2(gamma2, for (int n = 0; n < kN; ++n) {
    int32_t unused;
    const int32_t v1 = Decompose<kG2>(r.c[n], &unused);
    const int32_t r1 = Decompose<kG2>(Freeze(r.c[n] + ct0.c[n]), &unused);
    const uint32_t diff = static_cast<uint32_t>(r1 ^ v1);
    const uint32_t bit = (diff | (0u - diff)) >> 31;
    h.c[n] = static_cast<int32_t>(bit);
    count += bit;
  });
  return count;
}

// t = Freeze(t + s2), split: t1 into t1, t0 into t0.
QO_MLDSA_VECTOR void SplitT(const Poly& t, const Poly& s2, Poly& t1,
                            Poly& t0) {
  for (int j = 0; j < kN; ++j) {
    const int32_t x = Freeze(t.c[j] + s2.c[j]);
    t1.c[j] = Power2Round(x, &t0.c[j]);
  }
}

#undef QO_MLDSA_BY_GAMMA2

// ---- Bit packing ---------------------------------------------------------

// Packs value(i) for the 256 coefficients, Bits bits each, little-endian.
// Values per packing group: the fewest that fill whole bytes, repeated
// while the group still fits a 64-bit word.
template <int Bits>
constexpr int GroupValues() {
  constexpr int kBase = 8 / std::gcd(Bits, 8);
  return kBase * Bits > 64 ? kBase : kBase * (64 / (kBase * Bits));
}

// The word that holds a group of kBytes bytes: 64 or 128 bits.
template <int kBytes>
using GroupWord =
    std::conditional_t<(kBytes <= 8), uint64_t, unsigned __int128>;

template <int Bits, typename F>
void PackBits(uint8_t* out, F&& value) {
  // G values fill G * Bits / 8 whole bytes; each group is gathered in one
  // word and stored at once.
  constexpr int kG = GroupValues<Bits>();
  constexpr int kBytes = kG * Bits / 8;
  using Word = GroupWord<kBytes>;
  if constexpr (std::endian::native == std::endian::little && kBytes <= 16) {
    for (int i = 0; i < kN; i += kG, out += kBytes) {
      Word acc = 0;
      for (int k = 0; k < kG; ++k) {
        acc |= static_cast<Word>(value(i + k)) << (k * Bits);
      }
      if constexpr (kBytes <= 8) {
        std::memcpy(out, &acc, kBytes);
      } else {
        // Two stores from the halves: one copy of the whole word through
        // memory would load what was just partly stored.
        const uint64_t lo = static_cast<uint64_t>(acc);
        const uint64_t hi = static_cast<uint64_t>(acc >> 64);
        std::memcpy(out, &lo, 8);
        std::memcpy(out + 8, &hi, kBytes - 8);
      }
    }
    return;
  }
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(value(i)) << n;
    n += Bits;
    while (n >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}

// Calls store(i, v) with the 256 packed values.
template <int Bits, typename F>
void UnpackBits(const uint8_t* in, F&& store) {
  // G values fill G * Bits / 8 whole bytes; each group is one load of a
  // whole word, but for the last groups, where that would read past the
  // 32 * Bits bytes of the polynomial.
  constexpr int kG = GroupValues<Bits>();
  constexpr int kBytes = kG * Bits / 8;
  using Word = GroupWord<kBytes>;
  if constexpr (std::endian::native == std::endian::little && kBytes <= 16) {
    constexpr uint32_t kMask = (uint32_t{1} << Bits) - 1;
    constexpr int kWord = sizeof(Word);
    constexpr int kWide = (32 * Bits - kWord) / kBytes + 1;  // read wide
    auto group = [&](int i, Word acc) {
      for (int k = 0; k < kG; ++k) {
        store(i + k, static_cast<uint32_t>(acc >> (k * Bits)) & kMask);
      }
    };
    int g = 0;
    for (; g < kWide; ++g, in += kBytes) {
      Word acc;
      std::memcpy(&acc, in, kWord);
      group(kG * g, acc);
    }
    for (; g < kN / kG; ++g, in += kBytes) {
      Word acc = 0;
      std::memcpy(&acc, in, kBytes);
      group(kG * g, acc);
    }
    return;
  }
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    while (n < Bits) {
      acc |= static_cast<uint64_t>(*in++) << n;
      n += 8;
    }
    store(i, static_cast<uint32_t>(acc & ((uint64_t{1} << Bits) - 1)));
    acc >>= Bits;
    n -= Bits;
  }
}

// ---- Sampling ------------------------------------------------------------

// Appends the values below q among the 23-bit triples of buf to out[ctr..],
// stopping at kN; returns the new count. The matrix is public.
// The 23-bit candidates of n triples into t; nonzero when some is not
// below q.
QO_MLDSA_VECTOR uint32_t UniformCandidates(const uint8_t* buf, size_t n,
                                           int32_t* t) {
  uint32_t bad = 0;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Four triples from each 16-byte load: one byte shuffle spreads them to
    // four 32-bit lanes (the fourth byte of each is masked off).
    using V16b [[gnu::vector_size(16)]] = uint8_t;
    V4i bad4 = {};
    for (; 3 * i + 16 <= 3 * n; i += 4) {
      V16b b;
      std::memcpy(&b, buf + 3 * i, sizeof b);
      b = __builtin_shufflevector(b, b, 0, 1, 2, 3, 3, 4, 5, 6, 6, 7, 8, 9, 9,
                                  10, 11, 12);
      V4i v;
      std::memcpy(&v, &b, sizeof v);
      v &= 0x7fffff;
      std::memcpy(t + i, &v, sizeof v);
      bad4 |= v > kQ - 1;
    }
    bad = (bad4[0] | bad4[1] | bad4[2] | bad4[3]) & 1;
    // A four-byte load per triple (its last byte belongs to the next one),
    // for all but the last triple.
    for (; i + 1 < n; ++i) {
      uint32_t v;
      std::memcpy(&v, buf + 3 * i, 4);
      t[i] = static_cast<int32_t>(v & 0x7fffff);
      bad |= static_cast<uint32_t>(kQ - 1 - t[i]) >> 31;
    }
  }
  for (; i < n; ++i) {
    const uint8_t* b = buf + 3 * i;
    t[i] = static_cast<int32_t>(b[0] | (uint32_t{b[1]} << 8) |
                                (static_cast<uint32_t>(b[2] & 0x7f) << 16));
    bad |= static_cast<uint32_t>(kQ - 1 - t[i]) >> 31;
  }
  return bad;
}

// Left-packing of eight values at a time: row m lists the positions of the
// set bits of m (the rest of the row is unused).
struct PackTable {
  int32_t idx[256][8];
};
constexpr PackTable MakePackTable() {
  PackTable t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int b = 0; b < 8; ++b) {
      if ((m >> b) & 1) t.idx[m][n++] = b;
    }
  }
  return t;
}
constexpr PackTable kPack = MakePackTable();

// Appends the v[k] whose bit k of mask is set to out[ctr..] and returns the
// new count. Eight values are written at out + ctr, so out needs room for
// eight more than it keeps. The mask may steer memory: callers pass only
// public or declassified acceptance patterns.
inline int PackKept(int32_t* out, int ctr, const int32_t* v, uint32_t mask) {
#if defined(__GNUC__) && !defined(__clang__)
  using V8i [[gnu::vector_size(32)]] = int32_t;
  V8i x, idx;
  std::memcpy(&x, v, sizeof x);
  std::memcpy(&idx, kPack.idx[mask], sizeof idx);
  const V8i packed = __builtin_shuffle(x, idx);
  std::memcpy(out + ctr, &packed, sizeof packed);
#else
  for (int k = 0; k < 8; ++k) out[ctr + k] = v[kPack.idx[mask][k]];
#endif
  return ctr + std::popcount(mask);
}

// The bits of eight bytes that are each 0 or 1, as an 8-bit mask.
inline uint32_t ByteMask(const uint8_t* b) {
  uint64_t x;
  std::memcpy(&x, b, sizeof x);
  if constexpr (std::endian::native == std::endian::big) {
    x = __builtin_bswap64(x);
  }
  return static_cast<uint32_t>((x * 0x0102040810204080ull) >> 56);
}

// Room past the 256 coefficients for PackKept's whole-vector stores.
constexpr int kStaged = kN + 8;

// out needs kStaged entries.
QO_MLDSA_VECTOR int RejectUniform(int32_t* out, int ctr, const uint8_t* buf,
                                  size_t len) {
  int32_t scratch[kN];
  for (size_t start = 0; start + 3 <= len && ctr < kN; start += 3 * kN) {
    const size_t n = std::min<size_t>((len - start) / 3, kN);
    // Candidates that would all land where they stand are written in place;
    // packing them there is safe, as it never writes past what it reads.
    int32_t* t = ctr + n <= static_cast<size_t>(kStaged) ? out + ctr : scratch;
    if (UniformCandidates(buf + start, n, t) == 0) {
      // The common case: every candidate is kept.
      const size_t take = std::min<size_t>(n, kN - ctr);
      if (t != out + ctr) std::memcpy(out + ctr, t, take * sizeof t[0]);
      ctr += static_cast<int>(take);
      continue;
    }
    // Some candidate is rejected (a quarter of the entries have one).
    size_t i = 0;
    for (; i + 8 <= n && ctr < kN; i += 8) {
      uint8_t ok[8];
      for (int k = 0; k < 8; ++k) ok[k] = t[i + k] < kQ;
      ctr = PackKept(out, ctr, t + i, ByteMask(ok));
    }
    for (; i < n && ctr < kN; ++i) {
      out[ctr] = t[i];
      ctr += t[i] < kQ;
    }
  }
  return std::min(ctr, kN);
}

constexpr size_t kRate128 = 168;
constexpr size_t kRate256 = 136;

// RejNTTPoly over SHAKE128(rho || s || r) for up to four entries A[r][s]
// at once: five blocks (280 candidates for 256 values, each kept with
// probability 0.999) and more when some stream needs them.
// out[l] needs kStaged entries.
void SampleUniformX4(int32_t* const out[4], const uint8_t* rho,
                     const uint8_t (*idx)[2], int count) {
  uint8_t in[4][34];
  const uint8_t* ins[4];
  for (int l = 0; l < 4; ++l) {
    const int src = l < count ? l : 0;
    std::memcpy(in[l], rho, 32);
    in[l][32] = idx[src][0];
    in[l][33] = idx[src][1];
    ins[l] = in[l];
  }
  ShakeX4 xof(Shake::Kind::k128);
  xof.Absorb(ins, 34);
  constexpr size_t kFirst = 5;
  uint8_t buf[4][kFirst * kRate128];
  uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  xof.SqueezeBlocks(bufs, kFirst);
  int ctr[4] = {};
  bool more = false;
  for (int l = 0; l < count; ++l) {
    ctr[l] = RejectUniform(out[l], 0, buf[l], sizeof buf[l]);
    more |= ctr[l] < kN;
  }
  while (more) {
    xof.SqueezeBlocks(bufs, 1);
    more = false;
    for (int l = 0; l < count; ++l) {
      ctr[l] = RejectUniform(out[l], ctr[l], buf[l], kRate128);
      more |= ctr[l] < kN;
    }
  }
}

template <int K, int L>
void ExpandA(PolyA (&a)[K][L], const uint8_t* rho) {
  int32_t sampled[4][kStaged];
  for (int e = 0; e < K * L; e += 4) {
    const int count = K * L - e < 4 ? K * L - e : 4;
    int32_t* out[4] = {};
    uint8_t idx[4][2] = {};
    for (int l = 0; l < count; ++l) {
      out[l] = sampled[l];
      idx[l][0] = static_cast<uint8_t>((e + l) % L);
      idx[l][1] = static_cast<uint8_t>((e + l) / L);
    }
    SampleUniformX4(out, rho, idx, count);
    for (int l = 0; l < count; ++l) {
      ToA(sampled[l], a[(e + l) / L][(e + l) % L]);
    }
  }
}

// The coefficient each half-byte of a block gives, and whether it is kept,
// sixteen half-bytes at a time: the coefficient comes from a table lookup
// within a register (a byte shuffle), not from memory.
QO_MLDSA_VECTOR void BoundedCandidates(const uint8_t* buf, int eta,
                                       int32_t* value, uint8_t* keep) {
  using V16u [[gnu::vector_size(16)]] = uint8_t;
  using V16s [[gnu::vector_size(16)]] = int8_t;
  // eta - (b mod 5) for eta 2 (b = 15 is rejected), eta - b for eta 4
  // (b > 8 is rejected).
  const V16s table =
      eta == 2 ? V16s{2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 2, 1, 0, -1, -2, 0}
               : V16s{4, 3, 2, 1, 0, -1, -2, -3, -4, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t limit = eta == 2 ? 15 : 9;
  static_assert(kRate256 % 8 == 0);
  for (size_t i = 0; i < kRate256; i += 8) {
    using V2q [[gnu::vector_size(16)]] = uint64_t;
    uint64_t word;
    std::memcpy(&word, buf + i, 8);
    if constexpr (std::endian::native == std::endian::big) {
      word = __builtin_bswap64(word);
    }
    const V2q words = {word, 0};
    V16u bytes;
    std::memcpy(&bytes, &words, sizeof bytes);
    const V16u lo = bytes & 15, hi = bytes >> 4;
    // Half-bytes in stream order: low then high of each byte.
    const V16u nib = __builtin_shufflevector(lo, hi, 0, 16, 1, 17, 2, 18, 3,
                                             19, 4, 20, 5, 21, 6, 22, 7, 23);
#if defined(__GNUC__) && !defined(__clang__)
    const V16s v = __builtin_shuffle(table, nib);
#else
    // The same values by arithmetic (b / 5 is (205 b) >> 10 for b < 16).
    (void)table;
    V16s v;
    for (int j = 0; j < 16; ++j) {
      const int b = nib[j];
      v[j] = static_cast<int8_t>(eta == 2 ? 2 - (b - ((205 * b) >> 10) * 5)
                                          : 4 - b);
    }
#endif
    const V16u k = (nib < limit) & 1;
    std::memcpy(keep + 2 * i, &k, 16);
    for (int j = 0; j < 16; ++j) value[2 * i + j] = v[j];
  }
}

// Appends the coefficients that the half-bytes of buf give to out[ctr..],
// stopping at kN; returns the new count. Each half-byte is turned into a
// coefficient by arithmetic; whether it is kept tells only that a rejected
// one was out of range (the kept values stay secret), so that decision is
// declassified and may steer the copy.
// out needs kStaged entries.
QO_MLDSA_VECTOR int RejectBounded(int32_t* out, int ctr, const uint8_t* buf,
                                  int eta) {
  int32_t value[2 * kRate256];
  uint8_t keep[2 * kRate256];
  BoundedCandidates(buf, eta, value, keep);
  QO_CRYPTO_DECLASSIFY(keep, sizeof keep);
  static_assert(sizeof keep % 8 == 0);
  for (size_t i = 0; i < sizeof keep && ctr < kN; i += 8) {
    ctr = PackKept(out, ctr, value + i, ByteMask(keep + i));
  }
  Wipe(value);
  return std::min(ctr, kN);
}

// RejBoundedPoly over SHAKE256(rho' || index as 2 bytes) for up to four
// polynomials at once.
template <int Eta>
void SampleBoundedX4(Poly* const out[4], const uint8_t* rho_prime,
                     const uint16_t* index, int count) {
  uint8_t in[4][66];
  const uint8_t* ins[4];
  for (int l = 0; l < 4; ++l) {
    const uint16_t n = index[l < count ? l : 0];
    std::memcpy(in[l], rho_prime, 64);
    in[l][64] = static_cast<uint8_t>(n);
    in[l][65] = static_cast<uint8_t>(n >> 8);
    ins[l] = in[l];
  }
  ShakeX4 xof(Shake::Kind::k256);
  xof.Absorb(ins, 66);
  uint8_t buf[4][kRate256];
  uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  int32_t staged[4][kStaged];
  int ctr[4] = {};
  bool more = true;
  while (more) {
    xof.SqueezeBlocks(bufs, 1);
    more = false;
    for (int l = 0; l < count; ++l) {
      ctr[l] = RejectBounded(staged[l], ctr[l], buf[l], Eta);
      more |= ctr[l] < kN;
    }
  }
  for (int l = 0; l < count; ++l) {
    std::memcpy(out[l]->c, staged[l], sizeof out[l]->c);
  }
  Wipe(in);
  Wipe(buf);
  Wipe(staged);
}

template <typename P>
void ExpandS(Poly (&s1)[P::kL], Poly (&s2)[P::kK], const uint8_t* rho_prime) {
  Poly* out[4];
  uint16_t index[4];
  int count = 0;
  for (int r = 0; r < P::kL + P::kK; ++r) {
    out[count] = r < P::kL ? &s1[r] : &s2[r - P::kL];
    index[count] = static_cast<uint16_t>(r);
    if (++count == 4) {
      SampleBoundedX4<P::kEta>(out, rho_prime, index, count);
      count = 0;
    }
  }
  if (count > 0) SampleBoundedX4<P::kEta>(out, rho_prime, index, count);
}

// One polynomial of y from its Bits-bit values gamma1 - c (Bits 18 or 20),
// eight at a time: each half of a byte vector holds the Bits / 2 bytes of
// four values, one byte shuffle gives each value its four bytes, and a
// shift per lane aligns it. Reads 16 - Bits / 2 bytes past the 32 * Bits
// of the polynomial.
template <int Bits>
[[gnu::always_inline]] inline void UnpackMaskLoop(const uint8_t* in,
                                                  int32_t gamma1, int32_t* c) {
  static_assert(Bits == 18 || Bits == 20);
  using V16b [[gnu::vector_size(16)]] = uint8_t;
  using V32b [[gnu::vector_size(32)]] = uint8_t;
  using V8u [[gnu::vector_size(32)]] = uint32_t;
  using V8i [[gnu::vector_size(32)]] = int32_t;
  constexpr int kHalf = Bits / 2;  // bytes of four values
  constexpr int kO1 = Bits / 8, kO2 = 2 * Bits / 8, kO3 = 3 * Bits / 8;
  constexpr V8u kShift = {0, Bits % 8, 2 * Bits % 8, 3 * Bits % 8,
                          0, Bits % 8, 2 * Bits % 8, 3 * Bits % 8};
  for (int g = 0; g < kN / 8; ++g) {
    V16b lo, hi;
    std::memcpy(&lo, in + 2 * kHalf * g, sizeof lo);
    std::memcpy(&hi, in + 2 * kHalf * g + kHalf, sizeof hi);
    const V32b both = __builtin_shufflevector(
        lo, hi, 0, 1, 2, 3, kO1, kO1 + 1, kO1 + 2, kO1 + 3, kO2, kO2 + 1,
        kO2 + 2, kO2 + 3, kO3, kO3 + 1, kO3 + 2, kO3 + 3, 16, 17, 18, 19,
        16 + kO1, 17 + kO1, 18 + kO1, 19 + kO1, 16 + kO2, 17 + kO2, 18 + kO2,
        19 + kO2, 16 + kO3, 17 + kO3, 18 + kO3, 19 + kO3);
    V8u words;
    std::memcpy(&words, &both, sizeof words);
    if constexpr (std::endian::native == std::endian::big) {
      for (int k = 0; k < 8; ++k) words[k] = __builtin_bswap32(words[k]);
    }
    const V8i v = __builtin_convertvector(
        (words >> kShift) & ((1u << Bits) - 1), V8i);
    const V8i out = gamma1 - v;
    std::memcpy(c + 8 * g, &out, sizeof out);
  }
}

QO_MLDSA_VECTOR void UnpackMask(const uint8_t* in, int bits, int32_t gamma1,
                                int32_t* c) {
  if (bits == 18) {
    UnpackMaskLoop<18>(in, gamma1, c);
  } else {
    UnpackMaskLoop<20>(in, gamma1, c);
  }
}

// ExpandMask: y[r] from SHAKE256(rho'' || (kappa + r) as 2 bytes), four
// streams at a time.
template <typename P>
void ExpandMask(Poly (&y)[P::kL], const uint8_t* rho2, int kappa) {
  constexpr size_t kBytes = 32 * P::kZBits;
  constexpr size_t kBlocks = (kBytes + kRate256 - 1) / kRate256;
  // UnpackMask reads up to 7 bytes past the polynomial.
  static_assert(kBlocks * kRate256 >= kBytes + 16 - P::kZBits / 2);
  uint8_t in[4][66];
  uint8_t buf[4][kBlocks * kRate256];
  for (int r0 = 0; r0 < P::kL; r0 += 4) {
    const int count = P::kL - r0 < 4 ? P::kL - r0 : 4;
    const uint8_t* ins[4];
    uint8_t* bufs[4];
    for (int l = 0; l < 4; ++l) {
      const uint16_t n = static_cast<uint16_t>(kappa + r0 + (l < count ? l : 0));
      std::memcpy(in[l], rho2, 64);
      in[l][64] = static_cast<uint8_t>(n);
      in[l][65] = static_cast<uint8_t>(n >> 8);
      ins[l] = in[l];
      bufs[l] = buf[l];
    }
    ShakeX4 xof(Shake::Kind::k256);
    xof.Absorb(ins, 66);
    xof.SqueezeBlocks(bufs, kBlocks);
    for (int l = 0; l < count; ++l) {
      UnpackMask(buf[l], P::kZBits, P::kGamma1, y[r0 + l].c);
    }
  }
  Wipe(in);
  Wipe(buf);
}

// SampleInBall: tau coefficients +-1. The positions are chosen by rejection
// on the XOF stream; the swap itself touches every coefficient, so neither
// the positions nor the signs show in memory access.
QO_MLDSA_VECTOR void SampleInBall(Poly& c, const uint8_t* c_tilde,
                                  size_t c_tilde_bytes, int tau) {
  Shake xof(Shake::Kind::k256);
  xof.Absorb({c_tilde, c_tilde_bytes});
  uint8_t buf[136];
  xof.Squeeze(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  // The coefficients are built as bytes, 32 to a vector, and widened at
  // the end: a quarter of the work of each pass over them.
  using V32b [[gnu::vector_size(32)]] = int8_t;
  V32b c8[kN / 32] = {}, index[kN / 32];
  for (int v = 0; v < kN / 32; ++v) {
    for (int k = 0; k < 32; ++k) index[v][k] = static_cast<int8_t>(32 * v + k);
  }
  for (int i = kN - tau; i < kN; ++i) {
    uint32_t j, retry;
    do {
      if (pos == sizeof buf) {
        xof.Squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
      // Only a rejected byte (above i) shows; the kept one stays secret.
      retry = (static_cast<uint32_t>(i) - j) >> 31;
      QO_CRYPTO_DECLASSIFY(&retry, sizeof retry);
    } while (retry != 0);
    const int8_t sign = static_cast<int8_t>(
        1 - 2 * static_cast<int>((signs >> (i + tau - kN)) & 1));
    // c[j], by masks: OR of every coefficient, all but c[j] masked to 0.
    const int8_t i8 = static_cast<int8_t>(i), j8 = static_cast<int8_t>(j);
    V32b cj = {};
    for (int v = 0; v < kN / 32; ++v) cj |= c8[v] & (index[v] == j8);
    uint64_t w[4];
    std::memcpy(w, &cj, sizeof w);
    uint64_t x = w[0] | w[1] | w[2] | w[3];
    x |= x >> 32;
    x |= x >> 16;
    x |= x >> 8;
    const int8_t cj8 = static_cast<int8_t>(x);
    for (int v = 0; v < kN / 32; ++v) {
      const V32b is_i = index[v] == i8, is_j = index[v] == j8;
      V32b t = c8[v];
      t = (t & ~is_i) | (cj8 & is_i);
      t = (t & ~is_j) | (sign & is_j);
      c8[v] = t;
    }
  }
  for (int v = 0; v < kN / 32; ++v) {
    for (int k = 0; k < 32; ++k) c.c[32 * v + k] = c8[v][k];
  }
  Wipe(buf);
  Wipe(signs);
  Wipe(c8);
}

// ---- Encodings -----------------------------------------------------------

template <typename P>
void EncodePublicKey(uint8_t* pk, const uint8_t* rho,
                     const Poly (&t1)[P::kK]) {
  std::memcpy(pk, rho, 32);
  for (int i = 0; i < P::kK; ++i) {
    PackBits<10>(pk + 32 + 320 * i, [&](int j) { return t1[i].c[j]; });
  }
}

template <typename P>
void DecodePublicKey(const uint8_t* pk, Poly (&t1)[P::kK]) {
  for (int i = 0; i < P::kK; ++i) {
    UnpackBits<10>(pk + 32 + 320 * i, [&](int j, uint32_t v) {
      t1[i].c[j] = static_cast<int32_t>(v);
    });
  }
}

template <typename P>
constexpr size_t kSOffset = 128;
template <typename P>
constexpr size_t kS2Offset = 128 + 32 * P::kEtaBits * P::kL;
template <typename P>
constexpr size_t kT0Offset = 128 + 32 * P::kEtaBits * (P::kL + P::kK);

template <typename P>
void EncodePrivateKey(uint8_t* sk, const uint8_t* rho, const uint8_t* key,
                      const uint8_t* tr, const Poly (&s1)[P::kL],
                      const Poly (&s2)[P::kK], const Poly (&t0)[P::kK]) {
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  std::memcpy(sk + 64, tr, 64);
  constexpr size_t kPolyBytes = 32 * P::kEtaBits;
  for (int i = 0; i < P::kL; ++i) {
    PackBits<P::kEtaBits>(sk + kSOffset<P> + kPolyBytes * i, [&](int j) {
      return static_cast<uint32_t>(P::kEta - s1[i].c[j]);
    });
  }
  for (int i = 0; i < P::kK; ++i) {
    PackBits<P::kEtaBits>(sk + kS2Offset<P> + kPolyBytes * i, [&](int j) {
      return static_cast<uint32_t>(P::kEta - s2[i].c[j]);
    });
  }
  for (int i = 0; i < P::kK; ++i) {
    PackBits<13>(sk + kT0Offset<P> + 416 * i, [&](int j) {
      return static_cast<uint32_t>((1 << 12) - t0[i].c[j]);
    });
  }
}

// One polynomial of s1 or s2 from its Bits-bit values eta - c, eight at a
// time; returns nonzero when a value exceeds 2 eta. Constant time.
template <int Bits>
[[gnu::always_inline]] inline uint32_t UnpackEtaLoop(const uint8_t* in,
                                                     int32_t eta, int32_t* c) {
  using V8i [[gnu::vector_size(32)]] = int32_t;
  using V8u [[gnu::vector_size(32)]] = uint32_t;
  constexpr V8u kShift = {0, Bits, 2 * Bits, 3 * Bits,
                          4 * Bits, 5 * Bits, 6 * Bits, 7 * Bits};
  V8i bad = {};
  for (int g = 0; g < kN / 8; ++g) {
    // Eight values, little-endian, put together in a register (a partial
    // copy through memory would stall the load after it).
    const uint8_t* b = in + Bits * g;
    uint32_t w = 0;
    for (int k = 0; k < Bits; ++k) w |= uint32_t{b[k]} << (8 * k);
    const V8u words = V8u{} + w;
    const V8i v =
        __builtin_convertvector((words >> kShift) & ((1u << Bits) - 1), V8i);
    bad |= 2 * eta - v;
    const V8i out = eta - v;
    std::memcpy(c + 8 * g, &out, sizeof out);
  }
  uint32_t any = 0;
  for (int k = 0; k < 8; ++k) any |= static_cast<uint32_t>(bad[k]);
  return any >> 31;
}

// Kept out of line: clang 16's vectoriser crashes on it inlined into
// SignInternal.
[[gnu::noinline]] QO_MLDSA_VECTOR uint32_t UnpackEta(const uint8_t* in,
                                                     int eta, int32_t* c) {
  return eta == 2 ? UnpackEtaLoop<3>(in, 2, c) : UnpackEtaLoop<4>(in, 4, c);
}

// One polynomial of t0 from its 13-bit values 2^12 - c.
void UnpackT0(const uint8_t* in, Poly& t) {
  UnpackBits<13>(in, [&](int n, uint32_t v) {
    t.c[n] = (1 << 12) - static_cast<int32_t>(v);
  });
}

// Returns 1 when a coefficient of s1 or s2 is outside [-eta, eta]; constant
// time in the key.
template <typename P>
uint32_t DecodePrivateKey(const uint8_t* sk, Poly (&s1)[P::kL],
                          Poly (&s2)[P::kK], Poly (&t0)[P::kK]) {
  constexpr size_t kPolyBytes = 32 * P::kEtaBits;
  uint32_t bad = 0;
  static_assert(P::kEtaBits == (P::kEta == 2 ? 3 : 4));
  auto bounded = [&](Poly& p, const uint8_t* in) {
    bad |= UnpackEta(in, P::kEta, p.c);
  };
  for (int i = 0; i < P::kL; ++i) {
    bounded(s1[i], sk + kSOffset<P> + kPolyBytes * i);
  }
  for (int i = 0; i < P::kK; ++i) {
    bounded(s2[i], sk + kS2Offset<P> + kPolyBytes * i);
  }
  for (int i = 0; i < P::kK; ++i) UnpackT0(sk + kT0Offset<P> + 416 * i, t0[i]);
  return bad;
}

template <typename P>
constexpr size_t kW1Bytes = 32 * P::kW1Bits * P::kK;

template <typename P>
void EncodeW1(uint8_t* out, const Poly (&w1)[P::kK]) {
  for (int i = 0; i < P::kK; ++i) {
    PackBits<P::kW1Bits>(out + 32 * P::kW1Bits * i,
                         [&](int j) { return w1[i].c[j]; });
  }
}

// HintBitUnpack; false for a malformed hint section.
template <typename P>
bool DecodeHints(const uint8_t* y, Poly (&h)[P::kK]) {
  for (auto& p : h) std::memset(p.c, 0, sizeof p.c);
  int index = 0;
  for (int i = 0; i < P::kK; ++i) {
    const int limit = y[P::kOmega + i];
    if (limit < index || limit > P::kOmega) return false;
    const int first = index;
    while (index < limit) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i].c[y[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < P::kOmega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

// ---- Working state -------------------------------------------------------

// Wipes a state whose first member, the public matrix a, need not be.
template <typename S>
void WipeAfterMatrix(S& st) {
  static_assert(offsetof(S, a) == 0);
  crypto::Wipe(reinterpret_cast<uint8_t*>(&st) + sizeof st.a,
                  sizeof st - sizeof st.a);
}

// The working states are left uninitialised when allocated: every field is
// written before it is read.
template <typename P>
struct KeyState {
  PolyA a[P::kK][P::kL];
  PolyD s1_hat[P::kL];
  PolyD t_hat;  // one row at a time
  Poly s1[P::kL];
  Poly s2[P::kK];
  Poly t;  // one row at a time
  Poly t1[P::kK];
  Poly t0[P::kK];
  uint8_t seeds[128];
  ~KeyState() { WipeAfterMatrix(*this); }
};

// t = A s1 + s2 in [0, q), split into t1 and t0.
template <typename P>
void ComputeT(KeyState<P>& st) {
  for (int j = 0; j < P::kL; ++j) Ntt(st.s1[j], st.s1_hat[j]);
  for (int i = 0; i < P::kK; ++i) {
    RowMul(st.t_hat, st.a[i], st.s1_hat, P::kL);
    InvNtt(st.t_hat, st.t);
    SplitT(st.t, st.s2[i], st.t1[i], st.t0[i]);
  }
}

template <typename P>
struct SignState {
  PolyA a[P::kK][P::kL];
  PolyD s1_hat[P::kL], s2_hat[P::kK], t0_hat[P::kK];
  PolyD y_hat[P::kL], w_hat, c_hat, prod;  // w_hat: one row at a time
  Poly y[P::kL], z[P::kL];
  Poly w[P::kK], w1[P::kK], r[P::kK], h[P::kK], tmp[P::kK];
  Poly c;
  uint8_t rho2[64];
  uint8_t w1_bytes[kW1Bytes<P>];
  uint8_t c_tilde[P::kCTildeBytes];
  ~SignState() { WipeAfterMatrix(*this); }
};

template <typename P>
struct VerifyState {
  PolyA a[P::kK][P::kL];
  PolyD z_hat[P::kL], w_hat[P::kK], c_hat, t1_hat;
  Poly t1[P::kK], h[P::kK], w[P::kK];
  Poly z[P::kL];
  Poly c;
  uint8_t w1_bytes[kW1Bytes<P>];
};

}  // namespace

// ---- Algorithms ----------------------------------------------------------

template <typename P>
void KeyGenInternal(const uint8_t* seed, uint8_t* pk, uint8_t* sk) {
  auto st = std::make_unique_for_overwrite<KeyState<P>>();
  Shake h(Shake::Kind::k256);
  h.Absorb({seed, 32});
  const uint8_t kl[2] = {static_cast<uint8_t>(P::kK),
                         static_cast<uint8_t>(P::kL)};
  h.Absorb(kl);
  h.Squeeze(st->seeds);
  // rho is published in the public key: ExpandA may branch on it.
  QO_CRYPTO_DECLASSIFY(st->seeds, 32);
  const uint8_t* rho = st->seeds;
  const uint8_t* rho_prime = st->seeds + 32;
  const uint8_t* key = st->seeds + 96;

  ExpandA(st->a, rho);
  ExpandS<P>(st->s1, st->s2, rho_prime);
  ComputeT(*st);
  EncodePublicKey<P>(pk, rho, st->t1);
  uint8_t tr[64];
  Shake256({pk, P::kPublicKeySize}, tr);
  EncodePrivateKey<P>(sk, rho, key, tr, st->s1, st->s2, st->t0);
}

template <typename P>
ParseResult CheckPrivateKey(const uint8_t* sk, uint8_t* pk) {
  auto st = std::make_unique_for_overwrite<KeyState<P>>();
  struct StoredT0 {
    Poly t0[P::kK];
    ~StoredT0() { Wipe(t0); }
  };
  auto stored = std::make_unique_for_overwrite<StoredT0>();
  if (DecodePrivateKey<P>(sk, st->s1, st->s2, stored->t0) != 0) {
    return ParseResult::kOutOfRange;
  }
  ExpandA(st->a, sk);
  ComputeT(*st);
  int32_t diff = 0;
  for (int i = 0; i < P::kK; ++i) {
    for (int j = 0; j < kN; ++j) diff |= st->t0[i].c[j] ^ stored->t0[i].c[j];
  }
  EncodePublicKey<P>(pk, sk, st->t1);
  uint8_t tr[64];
  Shake256({pk, P::kPublicKeySize}, tr);
  if (diff != 0 || CRYPTO_memcmp(tr, sk + 64, 64) != 0) {
    return ParseResult::kInconsistent;
  }
  return ParseResult::kOk;
}

template <typename P>
bool SignInternal(const uint8_t* sk, const uint8_t* mu, const uint8_t* rnd,
                  uint8_t* sig) {
  auto st = std::make_unique_for_overwrite<SignState<P>>();
  // s1, s2 and t0 go straight into the NTT domain, one polynomial at a time
  // (the key was checked when it was read).
  {
    constexpr size_t kPolyBytes = 32 * P::kEtaBits;
    Poly& t = st->tmp[0];
    for (int j = 0; j < P::kL; ++j) {
      UnpackEta(sk + kSOffset<P> + kPolyBytes * j, P::kEta, t.c);
      Ntt(t, st->s1_hat[j]);
    }
    for (int i = 0; i < P::kK; ++i) {
      UnpackEta(sk + kS2Offset<P> + kPolyBytes * i, P::kEta, t.c);
      Ntt(t, st->s2_hat[i]);
    }
    for (int i = 0; i < P::kK; ++i) {
      UnpackT0(sk + kT0Offset<P> + 416 * i, t);
      Ntt(t, st->t0_hat[i]);
    }
  }
  ExpandA(st->a, sk);
  {
    Shake h(Shake::Kind::k256);
    h.Absorb({sk + 32, 32});  // K
    h.Absorb({rnd, 32});
    h.Absorb({mu, 64});
    h.Squeeze(st->rho2);
  }

  for (int kappa = 0; kappa <= 0xffff - P::kL; kappa += P::kL) {
    ExpandMask<P>(st->y, st->rho2, kappa);
    for (int j = 0; j < P::kL; ++j) Ntt(st->y[j], st->y_hat[j]);
    for (int i = 0; i < P::kK; ++i) {
      RowMul(st->w_hat, st->a[i], st->y_hat, P::kL);
      InvNtt(st->w_hat, st->w[i]);
      HighBitsOfW(st->w[i], st->w1[i], P::kGamma2);
    }
    EncodeW1<P>(st->w1_bytes, st->w1);
    {
      Shake h(Shake::Kind::k256);
      h.Absorb({mu, 64});
      h.Absorb(st->w1_bytes);
      h.Squeeze(st->c_tilde);
    }
    SampleInBall(st->c, st->c_tilde, P::kCTildeBytes, P::kTau);
    Ntt(st->c, st->c_hat);

    // The checks run polynomial by polynomial, and an attempt stops at the
    // first polynomial that fails: which one failed may be known (whether a
    // coefficient exceeds its bound does not depend on the key), and a
    // rejected attempt's values are discarded. Each outcome is declassified.
    bool rejected = false;
    // r = w - c s2 in [0, q); its low part must be small. This check fails
    // more often than the bound on z, so taking it first spends fewer
    // transforms on attempts that fail.
    for (int i = 0; i < P::kK && !rejected; ++i) {
      PointwiseMul(st->prod, st->c_hat, st->s2_hat[i]);
      InvNtt(st->prod, st->tmp[i]);
      LowBitsOfR(st->r[i], st->tmp[i], st->w[i], P::kGamma2);
      uint32_t bad = NormAtLeast(st->tmp[i], P::kGamma2 - P::kBeta);
      QO_CRYPTO_DECLASSIFY(&bad, sizeof bad);
      rejected = bad != 0;
    }
    if (rejected) continue;
    // z = y + c s1
    for (int j = 0; j < P::kL && !rejected; ++j) {
      PointwiseMul(st->prod, st->c_hat, st->s1_hat[j]);
      InvNtt(st->prod, st->z[j]);
      AddReduced(st->z[j], st->y[j]);
      uint32_t bad = NormAtLeast(st->z[j], P::kGamma1 - P::kBeta);
      QO_CRYPTO_DECLASSIFY(&bad, sizeof bad);
      rejected = bad != 0;
    }
    if (rejected) continue;
    uint32_t reject = 0;
    // h = MakeHint(-c t0, r + c t0): HighBits(r + c t0) != HighBits(r).
    uint32_t hint_count = 0;
    for (int i = 0; i < P::kK; ++i) {
      PointwiseMul(st->prod, st->c_hat, st->t0_hat[i]);
      InvNtt(st->prod, st->tmp[i]);
      ReducePoly(st->tmp[i]);
      reject |= NormAtLeast(st->tmp[i], P::kGamma2);
      hint_count += MakeHints(st->h[i], st->r[i], st->tmp[i], P::kGamma2);
    }
    reject |= static_cast<uint32_t>(P::kOmega - static_cast<int>(hint_count)) >>
              31;
    QO_CRYPTO_DECLASSIFY(&reject, sizeof reject);
    if (reject) continue;
    // z and h are published in the signature.
    QO_CRYPTO_DECLASSIFY(st->z, sizeof st->z);
    QO_CRYPTO_DECLASSIFY(st->h, sizeof st->h);

    // sigEncode(c_tilde, z, h)
    uint8_t* out = sig;
    std::memcpy(out, st->c_tilde, P::kCTildeBytes);
    out += P::kCTildeBytes;
    for (int j = 0; j < P::kL; ++j) {
      PackBits<P::kZBits>(out, [&](int n) {
        return static_cast<uint32_t>(P::kGamma1 - st->z[j].c[n]);
      });
      out += 32 * P::kZBits;
    }
    std::memset(out, 0, P::kOmega + P::kK);
    int index = 0;
    for (int i = 0; i < P::kK; ++i) {
      // The hints are few: runs of eight zeros are skipped at once.
      for (int n = 0; n < kN; n += 8) {
        int32_t any = 0;
        for (int k = 0; k < 8; ++k) any |= st->h[i].c[n + k];
        if (any == 0) continue;
        for (int k = 0; k < 8; ++k) {
          if (st->h[i].c[n + k] != 0) {
            out[index++] = static_cast<uint8_t>(n + k);
          }
        }
      }
      out[P::kOmega + i] = static_cast<uint8_t>(index);
    }
    return true;
  }
  return false;
}

template <typename P>
VerifyResult VerifyInternal(const uint8_t* pk, const uint8_t* mu,
                            const uint8_t* sig) {
  auto st = std::make_unique_for_overwrite<VerifyState<P>>();
  const uint8_t* c_tilde = sig;
  const uint8_t* z_bytes = sig + P::kCTildeBytes;
  const uint8_t* h_bytes = z_bytes + 32 * P::kZBits * P::kL;
  if (!DecodeHints<P>(h_bytes, st->h)) return VerifyResult::kMalformedHint;
  uint32_t too_big = 0;
  for (int j = 0; j < P::kL; ++j) {
    UnpackBits<P::kZBits>(z_bytes + 32 * P::kZBits * j, [&](int n, uint32_t v) {
      st->z[j].c[n] = P::kGamma1 - static_cast<int32_t>(v);
    });
    too_big |= NormAtLeast(st->z[j], P::kGamma1 - P::kBeta);
  }
  if (too_big) return VerifyResult::kMismatch;

  DecodePublicKey<P>(pk, st->t1);
  ExpandA(st->a, pk);
  SampleInBall(st->c, c_tilde, P::kCTildeBytes, P::kTau);
  Ntt(st->c, st->c_hat);
  for (int j = 0; j < P::kL; ++j) Ntt(st->z[j], st->z_hat[j]);
  MatrixMul(st->w_hat, st->a, st->z_hat);
  for (int i = 0; i < P::kK; ++i) {
    for (int n = 0; n < kN; ++n) st->t1[i].c[n] <<= kD;
    Ntt(st->t1[i], st->t1_hat);
    PointwiseMul(st->t1_hat, st->c_hat, st->t1_hat);
    for (int k = 0; k < kN / 4; ++k) st->w_hat[i].v[k] -= st->t1_hat.v[k];
    InvNtt(st->w_hat[i], st->w[i]);
    for (int n = 0; n < kN; ++n) {
      st->w[i].c[n] =
          UseHint<P::kGamma2>(CAddQ(st->w[i].c[n]), st->h[i].c[n] != 0);
    }
  }
  EncodeW1<P>(st->w1_bytes, st->w);
  uint8_t c_tilde2[P::kCTildeBytes];
  Shake h(Shake::Kind::k256);
  h.Absorb({mu, 64});
  h.Absorb(st->w1_bytes);
  h.Squeeze(c_tilde2);
  if (std::memcmp(c_tilde, c_tilde2, P::kCTildeBytes) != 0) {
    return VerifyResult::kMismatch;
  }
  return VerifyResult::kOk;
}

#define QO_MLDSA_INSTANTIATE(P)                                            \
  template void KeyGenInternal<P>(const uint8_t*, uint8_t*, uint8_t*);     \
  template ParseResult CheckPrivateKey<P>(const uint8_t*, uint8_t*);       \
  template bool SignInternal<P>(const uint8_t*, const uint8_t*,            \
                                const uint8_t*, uint8_t*);                 \
  template VerifyResult VerifyInternal<P>(const uint8_t*, const uint8_t*, \
                                          const uint8_t*);
QO_MLDSA_INSTANTIATE(Params44)
QO_MLDSA_INSTANTIATE(Params65)
QO_MLDSA_INSTANTIATE(Params87)
#undef QO_MLDSA_INSTANTIATE

}  // namespace qo::crypto::mldsa::internal
