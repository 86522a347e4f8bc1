#include "crypto/mlkem/poly.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "crypto/shake.h"
#include "crypto/wipe.h"

// The coefficient vectors are internal to this file: their argument ABI
// does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qo::crypto::mlkem::internal {

namespace {

// The polynomial loops are built for AVX-512 and AVX2 as well on x86-64, and
// the loader picks the variant the processor supports.
// Only with GCC: clang 16 leaves the inline callees of cloned functions
// unemitted and refuses vector arguments passed from them (its builds here
// are the fuzzing ones, which need no speed).
// Nor under ThreadSanitizer, which instruments the loader's resolvers: they
// run before it has started.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define QO_MLKEM_VECTOR \
  [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#else
#define QO_MLKEM_VECTOR
#endif

// For constant tables the optimiser must not see through (GCC; clang has
// no such attribute and needs none).
#if defined(__GNUC__) && !defined(__clang__)
#define QO_MLKEM_OPAQUE [[gnu::noipa]]
#else
#define QO_MLKEM_OPAQUE
#endif

constexpr int16_t kQinv = -3327;  // q^-1 mod 2^16
constexpr int16_t kMont2 = 1353;  // 2^32 mod q
constexpr int16_t kInvNttFactor = 1441;  // 2^32 / 128 mod q

constexpr int BitReverse7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// 17^BitReverse7(i) * 2^16 mod q, centred on zero.
constexpr std::array<int16_t, 128> MakeZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) {
    int32_t v = 1;
    for (int e = 0; e < BitReverse7(i); ++e) v = v * 17 % kQ;
    v = v * 65536 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<int16_t>(v);
  }
  return z;
}

constexpr std::array<int16_t, 128> kZetas = MakeZetas();
static_assert(kZetas[0] == -1044 && kZetas[1] == -758);

// a * b * 2^-16 mod q, in (-q, q), for |a * b| < q * 2^15: the high half of
// a * b less the high half of t * q, where t * q has the same low half
// (the form the vectoriser maps to high-half multiplications).
inline int16_t FqMul(int16_t a, int16_t b) {
  const int32_t ab = static_cast<int32_t>(a) * b;
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(ab) * kQinv);
  return static_cast<int16_t>((ab >> 16) -
                              ((static_cast<int32_t>(t) * kQ) >> 16));
}

// The zetas of the base multiplication, one per pair: +zeta, -zeta.
constexpr std::array<int16_t, 128> MakePairZetas() {
  std::array<int16_t, 128> z{};
  for (int i = 0; i < 64; ++i) {
    z[2 * i] = kZetas[64 + i];
    z[2 * i + 1] = static_cast<int16_t>(-kZetas[64 + i]);
  }
  return z;
}
constexpr std::array<int16_t, 128> kPairZetas = MakePairZetas();

// The transforms on vectors of 16 coefficients, with the arithmetic of
// FqMul and BarrettReduce lane by lane, so the results match those functions
// exactly. The high-half products are written lane by lane, the form the
// compiler maps to a single high-half multiplication.
using V16 [[gnu::vector_size(32)]] = int16_t;
// Sixteen bytes and eight 16-bit lanes, for sampling and the byte codecs.
using V16b [[gnu::vector_size(16)]] = uint8_t;
using V8s [[gnu::vector_size(16)]] = int16_t;
using V8u [[gnu::vector_size(16)]] = uint16_t;
using V8c [[gnu::vector_size(8)]] = int8_t;

[[gnu::always_inline]] inline V16 Splat16(int16_t x) {
  return V16{x, x, x, x, x, x, x, x, x, x, x, x, x, x, x, x};
}

[[gnu::always_inline]] inline V16 MulHi(V16 a, V16 b) {
  int16_t x[16], y[16], r[16];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (int i = 0; i < 16; ++i) {
    r[i] = static_cast<int16_t>((static_cast<int32_t>(x[i]) * y[i]) >> 16);
  }
  V16 out;
  std::memcpy(&out, r, sizeof out);
  return out;
}

// The low half of a * b (wrapping, so in unsigned lanes).
[[gnu::always_inline]] inline V16 MulLo(V16 a, V16 b) {
  using U16 [[gnu::vector_size(32)]] = uint16_t;
  return reinterpret_cast<V16>(reinterpret_cast<U16>(a) *
                               reinterpret_cast<U16>(b));
}

// FqMul(a, zeta) with zeta_qinv = zeta * q^-1 mod 2^16.
[[gnu::always_inline]] inline V16 FqMulV(V16 a, V16 zeta, V16 zeta_qinv) {
  return MulHi(a, zeta) - MulHi(MulLo(a, zeta_qinv), Splat16(kQ));
}

// Barrett: (v a + 2^25) >> 26 is (the high half of v a, plus 2^9) >> 10.
// The transforms' inputs keep t q within 16 bits.
[[gnu::always_inline]] inline V16 BarrettV(V16 a) {
  constexpr int16_t kV = ((1 << 26) + kQ / 2) / kQ;
  const V16 t = (MulHi(a, Splat16(kV)) + 512) >> 10;
  return a - MulLo(t, Splat16(kQ));
}

// The three shortest layers work on pairs of vectors (32 coefficients),
// regrouped so that lane k of lo and of hi are the two inputs of one
// butterfly; the same two shuffles undo each regrouping.
struct Regroup {
  int lo[16], hi[16];
};
constexpr Regroup kGroup8 = {
    {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23},
    {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}};
constexpr Regroup kGroup4 = {
    {0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27},
    {4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31}};
constexpr Regroup kGroup2 = {
    {0, 1, 4, 5, 16, 17, 20, 21, 8, 9, 12, 13, 24, 25, 28, 29},
    {2, 3, 6, 7, 18, 19, 22, 23, 10, 11, 14, 15, 26, 27, 30, 31}};
// The inverse of kGroup2's regrouping (the other two are their own).
constexpr Regroup kUngroup2 = {
    {0, 1, 16, 17, 2, 3, 18, 19, 8, 9, 24, 25, 10, 11, 26, 27},
    {4, 5, 20, 21, 6, 7, 22, 23, 12, 13, 28, 29, 14, 15, 30, 31}};

#define QO_SHUF16(a, b, m)                                                     \
  __builtin_shufflevector(a, b, m[0], m[1], m[2], m[3], m[4], m[5], m[6],      \
                          m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], \
                          m[15])

template <const Regroup& G>
[[gnu::always_inline]] inline void Group(V16& a, V16& b) {
  const V16 lo = QO_SHUF16(a, b, G.lo), hi = QO_SHUF16(a, b, G.hi);
  a = lo;
  b = hi;
}

// Zetas by lane for the short layers: for pair of vectors i and the layer
// of length len, lane k's butterfly belongs to block (32 i + m[k]) / (2 len)
// where m is the regrouping's lo map.
struct ShortZetas {
  int16_t z[3][8][16], zq[3][8][16];    // lengths 8, 4, 2; forward
  int16_t iz[3][8][16], izq[3][8][16];  // inverse
};
constexpr ShortZetas MakeShortZetas() {
  ShortZetas s{};
  const Regroup* groups[3] = {&kGroup8, &kGroup4, &kGroup2};
  const int lens[3] = {8, 4, 2};
  for (int l = 0; l < 3; ++l) {
    const int len = lens[l];
    for (int i = 0; i < 8; ++i) {
      for (int k = 0; k < 16; ++k) {
        const int block = (32 * i + groups[l]->lo[k]) / (2 * len);
        const int16_t z = kZetas[128 / len + block];
        // The inverse layer of length len uses the zetas from the top down.
        const int16_t iz = kZetas[2 * (128 / len) - 1 - block];
        s.z[l][i][k] = z;
        s.zq[l][i][k] = static_cast<int16_t>(z * kQinv);
        s.iz[l][i][k] = iz;
        s.izq[l][i][k] = static_cast<int16_t>(iz * kQinv);
      }
    }
  }
  return s;
}
constexpr ShortZetas kShortZetas = MakeShortZetas();

[[gnu::always_inline]] inline V16 LoadZ16(const int16_t (&z)[16]) {
  V16 v;
  std::memcpy(&v, z, sizeof v);
  return v;
}

// The two lanes of each pair swapped, as a rotation of 32-bit lanes (a
// shuffle here would lead the compiler to take the products that follow
// apart lane by lane).
[[gnu::always_inline]] inline V16 SwapPairs(V16 x) {
  using V8w [[gnu::vector_size(32)]] = uint32_t;
  const V8w w = reinterpret_cast<V8w>(x);
  return reinterpret_cast<V16>((w << 16) | (w >> 16));
}
// The base multiplication's zetas in both lanes of each pair (only the even
// one's product is kept; constant zeros would keep the compiler from using
// one vector multiplication), by vector of eight pairs, with their products
// by q^-1.
struct PairZetas {
  int16_t z[16][16], zq[16][16];
};
constexpr PairZetas MakePairZetasV() {
  PairZetas s{};
  for (int i = 0; i < 128; ++i) {
    for (int lane = 0; lane < 2; ++lane) {
      s.z[i / 8][2 * (i % 8) + lane] = kPairZetas[i];
      s.zq[i / 8][2 * (i % 8) + lane] =
          static_cast<int16_t>(kPairZetas[i] * kQinv);
    }
  }
  return s;
}
constexpr PairZetas kPairZetasV = MakePairZetasV();

}  // namespace

int16_t MontgomeryReduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * kQ) >> 16);
}

int16_t BarrettReduce(int16_t a) {
  constexpr int32_t kV = ((1 << 26) + kQ / 2) / kQ;
  const int32_t t = ((kV * a + (1 << 25)) >> 26) * kQ;
  return static_cast<int16_t>(a - t);
}

int16_t Canonical(int16_t a) {
  return static_cast<int16_t>(a + ((a >> 15) & kQ));
}

namespace {

// The zetas of the transforms as vectors, read through a function the
// optimiser cannot see into: with the values in view, GCC builds some of
// the constant vectors lane by lane instead of loading them.
struct NttVectors {
  int16_t z[16][16], zq[16][16];  // kZetas[k] in every lane, k < 16
  ShortZetas short_layers;
  int16_t f[16], fq[16];  // the inverse's final factor
};
constexpr NttVectors MakeNttVectors() {
  NttVectors n{};
  for (int k = 0; k < 16; ++k) {
    for (int l = 0; l < 16; ++l) {
      n.z[k][l] = kZetas[k];
      n.zq[k][l] = static_cast<int16_t>(kZetas[k] * kQinv);
    }
  }
  n.short_layers = kShortZetas;
  for (int l = 0; l < 16; ++l) {
    n.f[l] = kInvNttFactor;
    n.fq[l] = static_cast<int16_t>(kInvNttFactor * kQinv);
  }
  return n;
}
constexpr NttVectors kNttVectors = MakeNttVectors();
QO_MLKEM_OPAQUE const NttVectors& NttConsts() { return kNttVectors; }

// The forward butterflies of vector b against vector a with kZetas[k].
[[gnu::always_inline]] inline void Butterfly(const NttVectors& c, V16& a,
                                             V16& b, int k) {
  const V16 t = FqMulV(b, LoadZ16(c.z[k]), LoadZ16(c.zq[k]));
  b = a - t;
  a = a + t;
}

// The inverse butterflies, the same pairing.
[[gnu::always_inline]] inline void InvButterfly(const NttVectors& c, V16& a,
                                                V16& b, int k) {
  const V16 t = a;
  a = BarrettV(t + b);
  b = FqMulV(b - t, LoadZ16(c.z[k]), LoadZ16(c.zq[k]));
}

}  // namespace

// Both transforms in two passes over the vectors: the length-128 layer on
// all sixteen, then each half of eight vectors through the remaining six
// layers in registers.
QO_MLKEM_VECTOR void Ntt(Poly& p) {
  const NttVectors& c = NttConsts();
  V16 v[kN / 16];
  std::memcpy(v, p.c.data(), sizeof v);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) Butterfly(c, v[j], v[j + 8], 1);
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    V16* w = v + 8 * h;
    // Lengths 64, 32 and 16 (zetas 2 + h, 4 + 2 h + m, 8 + 4 h + m).
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) Butterfly(c, w[j], w[j + 4], 2 + h);
#pragma GCC unroll 2
    for (int m = 0; m < 2; ++m) {
#pragma GCC unroll 2
      for (int j = 0; j < 2; ++j) {
        Butterfly(c, w[4 * m + j], w[4 * m + j + 2], 4 + 2 * h + m);
      }
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      Butterfly(c, w[2 * m], w[2 * m + 1], 8 + 4 * h + m);
    }
    // Lengths 8, 4 and 2 within each pair of vectors.
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      const int i = 4 * h + m;
      V16 a = w[2 * m], b = w[2 * m + 1];
      for (int l = 0; l < 3; ++l) {
        if (l == 0) Group<kGroup8>(a, b);
        if (l == 1) Group<kGroup4>(a, b);
        if (l == 2) Group<kGroup2>(a, b);
        const V16 t = FqMulV(b, LoadZ16(c.short_layers.z[l][i]),
                             LoadZ16(c.short_layers.zq[l][i]));
        b = a - t;
        a = a + t;
        if (l == 0) Group<kGroup8>(a, b);
        if (l == 1) Group<kGroup4>(a, b);
        if (l == 2) Group<kUngroup2>(a, b);
      }
      w[2 * m] = BarrettV(a);
      w[2 * m + 1] = BarrettV(b);
    }
  }
  std::memcpy(p.c.data(), v, sizeof v);
}

QO_MLKEM_VECTOR void InvNttToMont(Poly& p) {
  const NttVectors& c = NttConsts();
  V16 v[kN / 16];
  std::memcpy(v, p.c.data(), sizeof v);
#pragma GCC unroll 2
  for (int h = 0; h < 2; ++h) {
    V16* w = v + 8 * h;
    // Lengths 2, 4 and 8 within each pair of vectors.
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      const int i = 4 * h + m;
      V16 a = w[2 * m], b = w[2 * m + 1];
      for (int l = 2; l >= 0; --l) {
        if (l == 0) Group<kGroup8>(a, b);
        if (l == 1) Group<kGroup4>(a, b);
        if (l == 2) Group<kGroup2>(a, b);
        const V16 t = a;
        a = BarrettV(t + b);
        b = FqMulV(b - t, LoadZ16(c.short_layers.iz[l][i]),
                   LoadZ16(c.short_layers.izq[l][i]));
        if (l == 0) Group<kGroup8>(a, b);
        if (l == 1) Group<kGroup4>(a, b);
        if (l == 2) Group<kUngroup2>(a, b);
      }
      w[2 * m] = a;
      w[2 * m + 1] = b;
    }
    // Lengths 16, 32 and 64: the zetas from kZetas[15] down.
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
      InvButterfly(c, w[2 * m], w[2 * m + 1], 15 - (4 * h + m));
    }
#pragma GCC unroll 2
    for (int m = 0; m < 2; ++m) {
#pragma GCC unroll 2
      for (int j = 0; j < 2; ++j) {
        InvButterfly(c, w[4 * m + j], w[4 * m + j + 2], 7 - (2 * h + m));
      }
    }
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) InvButterfly(c, w[j], w[j + 4], 3 - h);
  }
  // Length 128, with the final scaling.
  const V16 f = LoadZ16(c.f), fq = LoadZ16(c.fq);
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    InvButterfly(c, v[j], v[j + 8], 1);
    v[j] = FqMulV(v[j], f, fq);
    v[j + 8] = FqMulV(v[j + 8], f, fq);
  }
  std::memcpy(p.c.data(), v, sizeof v);
}

void MulAcc(Poly& r, const Poly& a, const Poly& b) {
  Poly t;
  InnerProduct(t, &a, &b, 1);
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + t.c[i]);
}

QO_MLKEM_VECTOR void InnerProduct(Poly& r, const Poly* a, const Poly* b,
                                  int k) {
  // Eight pairs per vector, in place: with y' the pairs of y swapped, the
  // lane products x y are (a0 b0, a1 b1) and x y' are (a0 b1, a1 b0), each a
  // Montgomery multiplication below q in absolute value. The sums over j
  // (below 4 q) are combined at the end: r0 = sum a0 b0 + zeta sum a1 b1,
  // r1 = sum a0 b1 + sum a1 b0.
  const V16 qinv = Splat16(kQinv);
  for (int v = 0; v < kN / 16; ++v) {
    V16 prod = {}, cross = {};
    for (int j = 0; j < k; ++j) {
      V16 x, y;
      std::memcpy(&x, a[j].c.data() + 16 * v, sizeof x);
      std::memcpy(&y, b[j].c.data() + 16 * v, sizeof y);
      const V16 ys = SwapPairs(y);
      prod += FqMulV(x, y, MulLo(y, qinv));
      cross += FqMulV(x, ys, MulLo(ys, qinv));
    }
    // Even lanes: the zeta times the odd lane's sum, plus the even one's.
    const V16 odd = FqMulV(SwapPairs(prod), LoadZ16(kPairZetasV.z[v]),
                           LoadZ16(kPairZetasV.zq[v]));
    const V16 r0 = prod + odd;
    const V16 r1 = cross + SwapPairs(cross);
    // The even lanes of r0 with the odd ones of r1, by masks (as with the
    // swaps, a shuffle would split the reduction into lanes).
    const V16 even = {-1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0, -1, 0};
    const V16 out = BarrettV((r0 & even) | (r1 & ~even));
    std::memcpy(r.c.data() + 16 * v, &out, sizeof out);
  }
}

QO_MLKEM_VECTOR void ToMont(Poly& p) {
  for (int16_t& x : p.c) x = FqMul(x, kMont2);
}

QO_MLKEM_VECTOR void Reduce(Poly& p) {
  // BarrettV in 16-bit lanes (the scalar loop is widened to 32 bits).
  for (int i = 0; i < kN; i += 16) {
    V16 x;
    std::memcpy(&x, p.c.data() + i, sizeof x);
    x = BarrettV(x);
    std::memcpy(p.c.data() + i, &x, sizeof x);
  }
}

void Add(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void Sub(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<int16_t>(r.c[i] - a.c[i]);
}

namespace {

#if defined(__GNUC__) && !defined(__clang__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QO_MLKEM_REJECT_VECTOR 1
// For each set of kept values among eight 16-bit candidates (bit k for
// candidate k), the byte shuffle that moves them to the front in order.
struct CompactTable {
  uint8_t index[256][16];
};
constexpr CompactTable MakeCompactTable() {
  CompactTable t{};
  for (int m = 0; m < 256; ++m) {
    int o = 0;
    for (int k = 0; k < 8; ++k) {
      if ((m >> k) & 1) {
        t.index[m][2 * o] = static_cast<uint8_t>(2 * k);
        t.index[m][2 * o + 1] = static_cast<uint8_t>(2 * k + 1);
        ++o;
      }
    }
  }
  return t;
}
constexpr CompactTable kCompact = MakeCompactTable();

// The eight candidates of the four triples in bytes 4 * h .. 4 * h + 11 of
// the 16 at b, the ones below q moved to out[0..) (eight lanes written);
// returns how many were kept. A byte shuffle puts the two bytes that hold
// each value in one 16-bit lane: even values are its low 12 bits, odd ones
// its high 12. The compare's lanes become one bit each (bit k for lane k)
// by gathering the low bit of each byte with one multiplication.
template <int H>
[[gnu::always_inline]] inline int KeepEight(const uint8_t* b, int16_t* out) {
  constexpr int o = 4 * H;
  V16b x;
  std::memcpy(&x, b, sizeof x);
  x = __builtin_shufflevector(x, x, o + 0, o + 1, o + 1, o + 2, o + 3, o + 4,
                              o + 4, o + 5, o + 6, o + 7, o + 7, o + 8, o + 9,
                              o + 10, o + 10, o + 11);
  V8s v = reinterpret_cast<V8s>(x);
  const V8s lo = v & 0x0fff;
  const V8s hi = reinterpret_cast<V8s>(reinterpret_cast<V8u>(v) >> 4);
  v = __builtin_shufflevector(lo, hi, 0, 9, 2, 11, 4, 13, 6, 15);
  const V8c ok = __builtin_convertvector(v < kQ, V8c);
  uint64_t w;
  std::memcpy(&w, &ok, sizeof w);
  const unsigned bits = static_cast<unsigned>(
      ((w & 0x0101010101010101u) * 0x0102040810204080u) >> 56);
  V16b sel;
  std::memcpy(&sel, kCompact.index[bits], sizeof sel);
  x = __builtin_shuffle(reinterpret_cast<V16b>(v), sel);
  std::memcpy(out, &x, sizeof x);
  return std::popcount(bits);
}
#endif

// The room RejectionSample needs after out[ctr] for ctr < kN: up to 16
// candidates past the one that reaches kN.
constexpr int kRejectRoom = kN + 16;

// Appends the values below q among the 12-bit pairs of buf (len a multiple
// of 24) to out[ctr..], 24 bytes at a time until the count reaches kN;
// returns the new count. out has room for kRejectRoom values; those past
// kN are to be ignored. The matrix is public: rejection sampling may branch
// on its values and index memory by them.
QO_MLKEM_VECTOR int RejectionSample(int16_t* out, int ctr, const uint8_t* buf,
                                    size_t len) {
  for (size_t pos = 0; pos + 24 <= len && ctr < kN; pos += 24) {
#ifdef QO_MLKEM_REJECT_VECTOR
    // Bytes 0..11 of the first load and 4..15 of the second: no read past
    // the 24 bytes.
    ctr += KeepEight<0>(buf + pos, out + ctr);
    ctr += KeepEight<1>(buf + pos + 8, out + ctr);
#else
    for (int t = 0; t < 8; ++t) {
      const uint8_t* b = buf + pos + 3 * t;
      const int16_t d0 = static_cast<int16_t>(b[0] | ((b[1] & 0x0f) << 8));
      const int16_t d1 = static_cast<int16_t>((b[1] >> 4) | (b[2] << 4));
      out[ctr] = d0;
      ctr += d0 < kQ;
      out[ctr] = d1;
      ctr += d1 < kQ;
    }
#endif
  }
  return ctr;
}

constexpr size_t kShake128Rate = 168;
static_assert(kShake128Rate % 24 == 0);
// Three blocks hold enough values almost always (168 triples, 256 of 336
// candidates needed at an acceptance rate of 0.81).
constexpr size_t kFirstBlocks = 3;

}  // namespace

void SampleNtt(Poly& p, std::span<const uint8_t, 34> seed) {
  Shake xof(Shake::Kind::k128);
  xof.Absorb(seed);
  uint8_t buf[kFirstBlocks * kShake128Rate];
  int16_t vals[kRejectRoom];
  xof.SqueezeBlocks(buf, kFirstBlocks);
  int j = RejectionSample(vals, 0, buf, sizeof buf);
  while (j < kN) {
    xof.SqueezeBlocks(buf, 1);
    j = RejectionSample(vals, j, buf, kShake128Rate);
  }
  std::memcpy(p.c.data(), vals, sizeof p.c);
}

void SampleNttX4(Poly* const out[4], const std::array<uint8_t, 34>* seeds,
                 int count) {
  ShakeX4 xof(Shake::Kind::k128);
  const uint8_t* in[4];
  for (int l = 0; l < 4; ++l) in[l] = seeds[l < count ? l : 0].data();
  xof.Absorb(in, 34);
  uint8_t buf[4][kFirstBlocks * kShake128Rate];
  uint8_t* bufs[4] = {buf[0], buf[1], buf[2], buf[3]};
  int16_t vals[4][kRejectRoom];
  xof.SqueezeBlocks(bufs, kFirstBlocks);
  int ctr[4];
  bool more = false;
  for (int l = 0; l < count; ++l) {
    ctr[l] = RejectionSample(vals[l], 0, buf[l], sizeof buf[l]);
    more |= ctr[l] < kN;
  }
  while (more) {
    xof.SqueezeBlocks(bufs, 1);
    more = false;
    for (int l = 0; l < count; ++l) {
      ctr[l] = RejectionSample(vals[l], ctr[l], buf[l], kShake128Rate);
      more |= ctr[l] < kN;
    }
  }
  for (int l = 0; l < count; ++l) {
    std::memcpy(out[l]->c.data(), vals[l], sizeof out[l]->c);
  }
}

QO_MLKEM_VECTOR void SampleCbd(Poly& p, std::span<const uint8_t> bytes,
                               int eta) {
  const uint8_t* b = bytes.data();
  if (eta == 2) {
    // Each byte gives two coefficients: its bit pairs summed in place,
    // then the low sum less the high one in each half.
    using V32b [[gnu::vector_size(32)]] = uint8_t;
    using V32c [[gnu::vector_size(32)]] = int8_t;
    using V16c [[gnu::vector_size(16)]] = int8_t;
    for (int i = 0; i < kN / 64; ++i) {
      V32b t;
      std::memcpy(&t, b + 32 * i, sizeof t);
      t = (t & 0x55) + ((t >> 1) & 0x55);
      const V32c lo = reinterpret_cast<V32c>(t & 3) -
                      reinterpret_cast<V32c>((t >> 2) & 3);
      const V32c hi = reinterpret_cast<V32c>((t >> 4) & 3) -
                      reinterpret_cast<V32c>(t >> 6);
      // Interleaved, sixteen bytes at a time, and widened.
      for (int h = 0; h < 2; ++h) {
        V16c c[2];
        if (h == 0) {
          const V32c m = __builtin_shufflevector(
              lo, hi, 0, 32, 1, 33, 2, 34, 3, 35, 4, 36, 5, 37, 6, 38, 7, 39,
              8, 40, 9, 41, 10, 42, 11, 43, 12, 44, 13, 45, 14, 46, 15, 47);
          std::memcpy(c, &m, sizeof c);
        } else {
          const V32c m = __builtin_shufflevector(
              lo, hi, 16, 48, 17, 49, 18, 50, 19, 51, 20, 52, 21, 53, 22, 54,
              23, 55, 24, 56, 25, 57, 26, 58, 27, 59, 28, 60, 29, 61, 30, 62,
              31, 63);
          std::memcpy(c, &m, sizeof c);
        }
        for (int half = 0; half < 2; ++half) {
          const V16 w = __builtin_convertvector(c[half], V16);
          std::memcpy(p.c.data() + 64 * i + 32 * h + 16 * half, &w, sizeof w);
        }
      }
    }
  } else {
    for (int i = 0; i < kN / 4; ++i) {
      const uint32_t t = uint32_t{b[3 * i]} | uint32_t{b[3 * i + 1]} << 8 |
                         uint32_t{b[3 * i + 2]} << 16;
      const uint32_t d = (t & 0x00249249u) + ((t >> 1) & 0x00249249u) +
                         ((t >> 2) & 0x00249249u);
      for (int j = 0; j < 4; ++j) {
        const int16_t x = static_cast<int16_t>((d >> (6 * j)) & 7);
        const int16_t y = static_cast<int16_t>((d >> (6 * j + 3)) & 7);
        p.c[4 * i + j] = static_cast<int16_t>(x - y);
      }
    }
  }
}

namespace {

// Compress_d as (x * m + c) >> s in 32 bits: for the widths in use, some
// constants give round(2^d x / q) exactly for every x in [0, q) (found by
// search, checked against the division for every x by the tests).
struct CompressConst {
  uint32_t m, c;
  int s;
};
constexpr CompressConst CompressConstOf(int d) {
  switch (d) {
    case 1: return {315, 262114, 19};
    case 4: return {315, 32738, 16};
    case 5: return {315, 16354, 15};
    case 10: return {161271, 262020, 19};
    case 11: return {161271, 130948, 18};
    default: return {0, 0, 0};
  }
}

}  // namespace

uint16_t Compress(int16_t x, int d) {
  const uint32_t ux = static_cast<uint16_t>(x);
  if (const CompressConst k = CompressConstOf(d); k.m != 0) {
    return static_cast<uint16_t>(((ux * k.m + k.c) >> k.s) & ((1u << d) - 1));
  }
  // round(2^d * x / q) = floor((2^d * x + (q - 1) / 2) / q), the division
  // done as a multiplication by ceil(2^36 / q) (exact for these operands).
  constexpr uint64_t kM = ((uint64_t{1} << 36) + kQ - 1) / kQ;
  const uint64_t num = (uint64_t{ux} << d) + (kQ - 1) / 2;
  return static_cast<uint16_t>(((num * kM) >> 36) & ((1u << d) - 1));
}

int16_t Decompress(uint16_t y, int d) {
  return static_cast<int16_t>(
      (static_cast<uint32_t>(y) * kQ + (1u << (d - 1))) >> d);
}

namespace {

// Packs groups of G values of D bits (G * D a multiple of 8, at most 128).
template <int D, int G>
void Pack(const uint16_t* v, uint8_t* out) {
  static_assert(G * D % 8 == 0 && G * D <= 128);
  using Acc = std::conditional_t<(G * D > 64), unsigned __int128, uint64_t>;
  for (int g = 0; g < kN / G; ++g) {
    Acc acc = 0;
    for (int i = 0; i < G; ++i) acc |= static_cast<Acc>(v[G * g + i]) << (D * i);
    for (int b = 0; b < G * D / 8; ++b) {
      out[G * D / 8 * g + b] = static_cast<uint8_t>(acc >> (8 * b));
    }
  }
}

// Unpacks groups of G values of D bits.
template <int D, int G>
void Unpack(const uint8_t* in, uint16_t* v) {
  static_assert(G * D % 8 == 0 && G * D <= 128);
  using Acc = std::conditional_t<(G * D > 64), unsigned __int128, uint64_t>;
  for (int g = 0; g < kN / G; ++g) {
    Acc acc = 0;
    for (int b = 0; b < G * D / 8; ++b) {
      acc |= static_cast<Acc>(in[G * D / 8 * g + b]) << (8 * b);
    }
    for (int i = 0; i < G; ++i) {
      v[G * g + i] = static_cast<uint16_t>((acc >> (D * i)) & ((1u << D) - 1));
    }
  }
}

#if defined(__GNUC__) && !defined(__clang__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QO_MLKEM_CODEC_VECTOR 1
// Eight values of D bits (D = 5, 10, 11, 12) travel as one group of D bytes
// in each 16-byte half of a 32-byte vector: packing joins lanes pairwise
// into 32-bit and then 64-bit lanes (4 D bits each), and a byte shuffle
// within each half closes the gap between the two 64-bit lanes; for odd D
// the second starts mid-byte, so it is shifted by 4 bits first and its
// first byte merged with an OR. Unpacking runs the same steps backwards.
using V16u [[gnu::vector_size(32)]] = uint16_t;
using V8w [[gnu::vector_size(32)]] = uint32_t;
using V4q [[gnu::vector_size(32)]] = uint64_t;
using V32b [[gnu::vector_size(32)]] = uint8_t;

template <int D>
struct GroupShuffles {
  // Pack: bytes of the group from the 64-bit lanes; kZero (a byte of the
  // zero vector) where the merge takes nothing.
  int pack[16], merge[16];
  // Unpack: the first half into lane 0, the rest into lane 1.
  int unpack[16];
  // The same for both halves of a 32-byte vector.
  int pack2[32], merge2[32], unpack2[32];
};
constexpr int kZero = 16;
template <int D>
constexpr GroupShuffles<D> MakeGroupShuffles() {
  GroupShuffles<D> s{};
  const auto both = [](const int (&m)[16], int (&m2)[32]) {
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 16; ++i) {
        m2[16 * h + i] = m[i] == kZero ? 32 : m[i] + 16 * h;
      }
    }
  };
  constexpr int whole = 4 * D / 8;        // whole bytes of the first half
  constexpr int first = (4 * D + 7) / 8;  // bytes touched by the first half
  for (int i = 0; i < 16; ++i) {
    s.merge[i] = kZero;
    s.unpack[i] = kZero;
    if (i < first) {
      s.pack[i] = i;
    } else if (i < D) {
      s.pack[i] = 8 + i - whole;
    } else {
      s.pack[i] = kZero;
    }
  }
  if (first != whole) s.merge[whole] = 8;
  for (int i = 0; i < first; ++i) s.unpack[i] = i;
  for (int i = 0; i < D - whole; ++i) s.unpack[8 + i] = whole + i;
  both(s.pack, s.pack2);
  both(s.merge, s.merge2);
  both(s.unpack, s.unpack2);
  return s;
}
template <int D>
constexpr GroupShuffles<D> kGroupShuffles = MakeGroupShuffles<D>();

#define QO_SHUF32(a, b, m)                                                   \
  __builtin_shufflevector(                                                   \
      a, b, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9],      \
      m[10], m[11], m[12], m[13], m[14], m[15], m[16], m[17], m[18], m[19],  \
      m[20], m[21], m[22], m[23], m[24], m[25], m[26], m[27], m[28], m[29],  \
      m[30], m[31])

// Two groups of eight values of v (each below 2^D) as D bytes at the front
// of each half.
template <int D>
[[gnu::always_inline]] inline V32b PackPair(V16u v) {
  constexpr uint32_t kLow = 0xffff;
  V8w w = reinterpret_cast<V8w>(v);
  w = (w & kLow) | ((w >> 16) << D);
  V4q q = reinterpret_cast<V4q>(w);
  q = (q & 0xffffffffu) | ((q >> 32) << (2 * D));
  if constexpr (D % 2 != 0) q = q << V4q{0, 4, 0, 4};
  const V32b b = reinterpret_cast<V32b>(q), zero = {};
  constexpr const GroupShuffles<D>& s = kGroupShuffles<D>;
  V32b r = QO_SHUF32(b, zero, s.pack2);
  if constexpr (D % 2 != 0) r |= QO_SHUF32(b, zero, s.merge2);
  return r;
}

// The sixteen values of the D bytes at the front of each half of b.
template <int D>
[[gnu::always_inline]] inline V16u UnpackPair(V32b b) {
  const V32b zero = {};
  constexpr const GroupShuffles<D>& s = kGroupShuffles<D>;
  V4q q = reinterpret_cast<V4q>(QO_SHUF32(b, zero, s.unpack2));
  if constexpr (D % 2 != 0) q = q >> V4q{0, 4, 0, 4};
  constexpr uint64_t kHalf = (uint64_t{1} << (2 * D)) - 1;
  q = (q & kHalf) | (((q >> (2 * D)) & kHalf) << 32);
  V8w w = reinterpret_cast<V8w>(q);
  w = (w & ((1u << D) - 1)) | (((w >> D) & ((1u << D) - 1)) << 16);
  return reinterpret_cast<V16u>(w);
}

// Coefficients in (-q, q) to [0, q).
template <typename V>
[[gnu::always_inline]] inline V CanonicalV(V x) {
  return x + ((x >> 15) & kQ);
}

// The multiplier of Compress_d, through a function the optimiser cannot see
// into: with the constant in view, GCC makes the vector multiplication a
// long chain of shifts and adds.
QO_MLKEM_OPAQUE uint32_t CompressMultiplier(int d) {
  return CompressConstOf(d).m;
}

// Compress_D of canonical values (eight or sixteen), in 32-bit lanes; m is
// CompressMultiplier(D).
template <int D, typename VS, typename VU>
[[gnu::always_inline]] inline VU CompressLanes(VS x, uint32_t m) {
  constexpr int kLanes = sizeof(VS) / 2;
  using W [[gnu::vector_size(4 * kLanes)]] = uint32_t;
  constexpr CompressConst k = CompressConstOf(D);
  static_assert(k.m != 0);
  W w = __builtin_convertvector(reinterpret_cast<VU>(x), W);
  w = ((w * m + k.c) >> k.s) & ((1u << D) - 1);
  return __builtin_convertvector(w, VU);
}

// Decompress_D of sixteen values, in 32-bit lanes.
template <int D>
[[gnu::always_inline]] inline V16 DecompressPair(V16u v) {
  using W [[gnu::vector_size(64)]] = uint32_t;
  W w = __builtin_convertvector(v, W);
  w = (w * static_cast<uint32_t>(kQ) + (1u << (D - 1))) >> D;
  return __builtin_convertvector(w, V16);
}

// Encodes a message: one bit per coefficient, eight to a byte (the low bit
// of each lane's byte gathered by one multiplication).
[[gnu::always_inline]] inline void EncodeBits(const Poly& p, uint8_t* out) {
  const uint32_t m = CompressMultiplier(1);
  for (int g = 0; g < kN / 8; ++g) {
    V8s x;
    std::memcpy(&x, p.c.data() + 8 * g, sizeof x);
    const V8c bits =
        __builtin_convertvector(CompressLanes<1, V8s, V8u>(CanonicalV(x), m),
                                V8c);
    uint64_t w;
    std::memcpy(&w, &bits, sizeof w);
    out[g] = static_cast<uint8_t>((w * 0x0102040810204080u) >> 56);
  }
}

// Decodes a message: each bit to 0 or (q + 1) / 2, Decompress_1.
[[gnu::always_inline]] inline void DecodeBits(const uint8_t* in, Poly& p) {
  const V8s lane_bit = {1, 2, 4, 8, 16, 32, 64, 128};
  for (int g = 0; g < kN / 8; ++g) {
    const V8s b = V8s{} + in[g];
    const V8s x = ((b & lane_bit) != 0) & ((kQ + 1) / 2);
    std::memcpy(p.c.data() + 8 * g, &x, sizeof x);
  }
}

// Encodes the 32 groups of p, two at a time; a group's store writes 16
// bytes, so the last ones go through a buffer.
template <int D>
[[gnu::always_inline]] inline void EncodeGroups(const Poly& p, uint8_t* out) {
  // The groups with 16 bytes of room.
  constexpr int kDirect = (32 * D - 16) / D + 1;
  const uint32_t m = D == 12 ? 0 : CompressMultiplier(D);
  for (int pair = 0; pair < kN / 16; ++pair) {
    V16 x;
    std::memcpy(&x, p.c.data() + 16 * pair, sizeof x);
    x = CanonicalV(x);
    V16u v;
    if constexpr (D == 12) {
      v = reinterpret_cast<V16u>(x);
    } else {
      v = CompressLanes<D, V16, V16u>(x, m);
    }
    uint8_t b[32];
    const V32b packed = PackPair<D>(v);
    std::memcpy(b, &packed, sizeof b);
    for (int h = 0; h < 2; ++h) {
      const int g = 2 * pair + h;
      std::memcpy(out + D * g, b + 16 * h, g < kDirect ? 16 : D);
    }
  }
}

// Reads the 32 groups of in, two at a time, and hands each pair's values
// to use; a group's load reads 16 bytes, so the last ones come from a
// zero-padded copy.
template <int D, typename F>
[[gnu::always_inline]] inline void DecodeGroups(const uint8_t* in, F use) {
  constexpr int kDirect = (32 * D - 16) / D + 1;
  uint8_t tail[16 + 3 * 16] = {};
  std::memcpy(tail, in + D * kDirect, D * (kN / 8 - kDirect));
  for (int pair = 0; pair < kN / 16; ++pair) {
    // Two loads joined in registers (one wide load of two narrow stores
    // would stall).
    V16b half[2];
    for (int h = 0; h < 2; ++h) {
      const int g = 2 * pair + h;
      std::memcpy(&half[h],
                  g < kDirect ? in + D * g : tail + D * (g - kDirect), 16);
    }
    const V32b v = __builtin_shufflevector(
        half[0], half[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    use(pair, UnpackPair<D>(v));
  }
}
#endif

// Compress_d of every coefficient (canonical ones for d == 12) into v.
void CompressAll(const Poly& p, int d, uint16_t* v) {
  for (int i = 0; i < kN; ++i) {
    const int16_t x = Canonical(p.c[i]);
    v[i] = d == 12 ? static_cast<uint16_t>(x) : Compress(x, d);
  }
}

}  // namespace

QO_MLKEM_VECTOR void EncodeCompressed(const Poly& p, int d,
                                      std::span<uint8_t> out) {
  uint8_t* o = out.data();
#ifdef QO_MLKEM_CODEC_VECTOR
  switch (d) {
    case 1: EncodeBits(p, o); return;
    case 5: EncodeGroups<5>(p, o); return;
    case 10: EncodeGroups<10>(p, o); return;
    case 11: EncodeGroups<11>(p, o); return;
    case 12: EncodeGroups<12>(p, o); return;
    default: break;
  }
#endif
  uint16_t v[kN];
  CompressAll(p, d, v);
  switch (d) {
    case 1: Pack<1, 8>(v, o); return;
    case 4: Pack<4, 2>(v, o); return;
    case 5: Pack<5, 8>(v, o); return;
    case 10: Pack<10, 4>(v, o); return;
    case 11: Pack<11, 8>(v, o); return;
    case 12: Pack<12, 2>(v, o); return;
    default: break;
  }
  uint64_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(v[i]) << bits;
    bits += d;
    while (bits >= 8) {
      o[n++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

QO_MLKEM_VECTOR void DecodeDecompressed(Poly& p, int d,
                                        std::span<const uint8_t> in) {
  const uint8_t* b = in.data();
#ifdef QO_MLKEM_CODEC_VECTOR
  const auto put = [&](int pair, V16 x) {
    std::memcpy(p.c.data() + 16 * pair, &x, sizeof x);
  };
  switch (d) {
    case 1:
      DecodeBits(b, p);
      return;
    case 5:
      DecodeGroups<5>(b, [&](int i, V16u v) { put(i, DecompressPair<5>(v)); });
      return;
    case 10:
      DecodeGroups<10>(b,
                       [&](int i, V16u v) { put(i, DecompressPair<10>(v)); });
      return;
    case 11:
      DecodeGroups<11>(b,
                       [&](int i, V16u v) { put(i, DecompressPair<11>(v)); });
      return;
    default: break;
  }
#endif
  uint16_t v[kN];
  switch (d) {
    case 1: Unpack<1, 8>(b, v); break;
    case 4: Unpack<4, 2>(b, v); break;
    case 5: Unpack<5, 8>(b, v); break;
    case 10: Unpack<10, 4>(b, v); break;
    case 11: Unpack<11, 8>(b, v); break;
    default: {
      uint64_t acc = 0;
      int bits = 0;
      size_t idx = 0;
      const uint64_t mask = (uint64_t{1} << d) - 1;
      for (int i = 0; i < kN; ++i) {
        while (bits < d) {
          acc |= static_cast<uint64_t>(b[idx++]) << bits;
          bits += 8;
        }
        v[i] = static_cast<uint16_t>(acc & mask);
        acc >>= d;
        bits -= d;
      }
    }
  }
  for (int i = 0; i < kN; ++i) p.c[i] = Decompress(v[i], d);
}

QO_MLKEM_VECTOR bool Decode12(Poly& p, std::span<const uint8_t, 384> in) {
#ifdef QO_MLKEM_CODEC_VECTOR
  // over collects, lane by lane, whether some value was q or more.
  V16 over = {};
  DecodeGroups<12>(in.data(), [&](int pair, V16u v) {
    const V16 t = reinterpret_cast<V16>(v) - kQ;
    over |= ~t >> 15;  // all ones where v >= q
    const V16 r = CanonicalV(t);
    std::memcpy(p.c.data() + 16 * pair, &r, sizeof r);
  });
  uint64_t w[4];
  std::memcpy(w, &over, sizeof w);
  return (w[0] | w[1] | w[2] | w[3]) == 0;
#else
  uint32_t over = 0;
  for (int i = 0; i < kN / 2; ++i) {
    const uint8_t* b = &in[3 * i];
    const int32_t v0 = b[0] | ((b[1] & 0x0f) << 8);
    const int32_t v1 = (b[1] >> 4) | (b[2] << 4);
    over |= static_cast<uint32_t>((kQ - 1) - v0) >> 31;
    over |= static_cast<uint32_t>((kQ - 1) - v1) >> 31;
    p.c[2 * i] = Canonical(static_cast<int16_t>(v0 - kQ));
    p.c[2 * i + 1] = Canonical(static_cast<int16_t>(v1 - kQ));
  }
  return over == 0;
#endif
}

void Wipe(void* p, size_t n) { crypto::Wipe(p, n); }

}  // namespace qo::crypto::mlkem::internal
