#include "crypto/shake.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "crypto/wipe.h"

// The lane vectors are internal to this file: their argument ABI does not
// matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qo::crypto {
namespace {

// The permutation's variants for x86-64: the four-way form gains most from
// AVX2 (one lane vector per register).
// Only GCC: clang 16 does not emit the inline callees of cloned functions.
// Nor under ThreadSanitizer, which instruments the loader's resolvers: they
// run before it has started.
#if defined(__x86_64__) && defined(__linux__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define QO_KECCAK_VECTOR \
  [[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]]
#define QO_KECCAK_SCALAR [[gnu::target_clones("arch=x86-64-v3", "default")]]
#else
#define QO_KECCAK_VECTOR
#define QO_KECCAK_SCALAR
#endif

constexpr int kRounds = 24;

// Round constants from the degree-8 LFSR rc(t).
constexpr std::array<uint64_t, kRounds> MakeRoundConstants() {
  std::array<uint64_t, kRounds> rc{};
  uint8_t r = 1;
  for (int i = 0; i < kRounds; ++i) {
    uint64_t c = 0;
    for (int j = 0; j < 7; ++j) {
      if (r & 1) c |= uint64_t{1} << ((1 << j) - 1);
      r = static_cast<uint8_t>((r << 1) ^ ((r & 0x80) ? 0x71 : 0));
    }
    rc[i] = c;
  }
  return rc;
}
constexpr std::array<uint64_t, kRounds> kRc = MakeRoundConstants();
static_assert(kRc[0] == 1 && kRc[1] == 0x8082 &&
              kRc[23] == 0x8000000080008008ull);

// rho offsets and the pi destinations, by lane x + 5y.
struct RhoPi {
  std::array<int, 25> rot{};
  std::array<int, 25> dest{};
};
constexpr RhoPi MakeRhoPi() {
  RhoPi t;
  int x = 1, y = 0;
  for (int i = 0; i < 24; ++i) {
    t.rot[x + 5 * y] = ((i + 1) * (i + 2) / 2) % 64;
    const int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  for (int xx = 0; xx < 5; ++xx) {
    for (int yy = 0; yy < 5; ++yy) {
      t.dest[xx + 5 * yy] = yy + 5 * ((2 * xx + 3 * yy) % 5);
    }
  }
  return t;
}
constexpr RhoPi kRhoPi = MakeRhoPi();
static_assert(kRhoPi.rot[1] == 1 && kRhoPi.rot[2] == 62 &&
              kRhoPi.rot[24] == 14);

using V4 [[gnu::vector_size(32)]] = uint64_t;
using V32b [[gnu::vector_size(32)]] = uint8_t;

// Rotation of every word of a four-way lane by 8k bits: a byte shuffle, one
// instruction instead of two shifts and an or.
template <int K, size_t... I>
inline V4 RolBytes(V4 x, std::index_sequence<I...>) {
  const V32b b = reinterpret_cast<V32b>(x);
  return reinterpret_cast<V4>(__builtin_shufflevector(
      b, b, static_cast<int>(I / 8 * 8 + (I % 8 + 8 - K) % 8)...));
}

template <int N, typename T>
inline T Rol(T x) {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (std::is_same_v<T, V4> && N % 8 == 0 &&
                       std::endian::native == std::endian::little) {
    return RolBytes<N / 8>(x, std::make_index_sequence<32>());
  } else if constexpr (std::is_same_v<T, V4> && N == 1) {
    // The add runs on more vector ports than a shift.
    return (x + x) | (x >> 63);
  } else {
    return (x << N) | (x >> (64 - N));
  }
}

// src[X + 5Y]: the lane whose rotation lands at (X, Y) after pi.
constexpr std::array<int, 25> MakeSource() {
  std::array<int, 25> src{};
  for (int i = 0; i < 25; ++i) src[kRhoPi.dest[i]] = i;
  return src;
}
constexpr std::array<int, 25> kSource = MakeSource();

// theta's column effect, rho and pi for lane (X, Y) of the next state's
// input to chi.
template <int I, typename T>
inline T RhoPiLane(const T* __restrict a, const T (&d)[5]) {
  constexpr int kSrc = kSource[I];
  return Rol<kRhoPi.rot[kSrc]>(a[kSrc] ^ d[kSrc % 5]);
}

// chi on one row, written to out (with iota on lane 0).
template <int Y, typename T>
inline void Row(const T* __restrict a, const T (&d)[5], T* __restrict out,
                uint64_t rc) {
  const T b0 = RhoPiLane<5 * Y + 0>(a, d);
  const T b1 = RhoPiLane<5 * Y + 1>(a, d);
  const T b2 = RhoPiLane<5 * Y + 2>(a, d);
  const T b3 = RhoPiLane<5 * Y + 3>(a, d);
  const T b4 = RhoPiLane<5 * Y + 4>(a, d);
  if constexpr (Y == 0) {
    out[0] = b0 ^ (~b1 & b2) ^ rc;
  } else {
    out[5 * Y + 0] = b0 ^ (~b1 & b2);
  }
  out[5 * Y + 1] = b1 ^ (~b2 & b3);
  out[5 * Y + 2] = b2 ^ (~b3 & b4);
  out[5 * Y + 3] = b3 ^ (~b4 & b0);
  out[5 * Y + 4] = b4 ^ (~b0 & b1);
}

// theta's column parities.
template <typename T>
[[gnu::always_inline]] inline void Parities(const T* a, T (&c)[5]) {
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) {
    c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
  }
}

// One round from a into out, on lanes of type T (a word, or a vector of
// words). Always inlined: the cloned permutations need it compiled for
// their targets.
template <typename T>
[[gnu::always_inline]] inline void Round(const T* __restrict a,
                                         T* __restrict out, uint64_t rc) {
  T c[5], d[5];
  Parities(a, c);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol<1>(c[(x + 1) % 5]);
  Row<0>(a, d, out, rc);
  Row<1>(a, d, out, rc);
  Row<2>(a, d, out, rc);
  Row<3>(a, d, out, rc);
  Row<4>(a, d, out, rc);
}

// On a local copy of the state (the callers copy it in and out).
[[gnu::always_inline]] inline void Permute(uint64_t (&a)[25]) {
  uint64_t e[25];
  for (int r = 0; r < kRounds; r += 2) {
    Round(a, e, kRc[r]);
    Round(e, a, kRc[r + 1]);
  }
}

QO_KECCAK_SCALAR void KeccakF1600(uint64_t (&s)[25]) {
  uint64_t a[25];
  std::memcpy(a, s, sizeof a);
  Permute(a);
  std::memcpy(s, a, sizeof a);
}

// A round that takes theta's column parities of its input in c and leaves
// those of its output there (computed from the lanes as they are written,
// not read back).
template <typename T>
[[gnu::always_inline]] inline void RoundFolded(const T* __restrict a,
                                               T* __restrict out, T (&c)[5],
                                               uint64_t rc) {
  T d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rol<1>(c[(x + 1) % 5]);
  Row<0>(a, d, out, rc);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = out[x];
  Row<1>(a, d, out, rc);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] ^= out[5 + x];
  Row<2>(a, d, out, rc);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] ^= out[10 + x];
  Row<3>(a, d, out, rc);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] ^= out[15 + x];
  Row<4>(a, d, out, rc);
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] ^= out[20 + x];
}

// In place: the rounds alternate between the state and a local buffer
// through swapped pointers (which GCC spills less for than for two fixed
// arrays), with theta's parities carried from round to round.
[[gnu::always_inline]] inline void PermuteX4(V4 (&s)[25]) {
  V4 e[25];
  V4* a = s;
  V4* b = e;
  V4 c[5];
  Parities(a, c);
  for (int r = 0; r < kRounds; ++r) {
    RoundFolded(a, b, c, kRc[r]);
    std::swap(a, b);
  }
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// 4x4 transpose of words: row l of the result is column l of the input (a
// group of four state lanes <-> four consecutive words of each sponge).
[[gnu::always_inline]] inline void Transpose(V4& r0, V4& r1, V4& r2, V4& r3) {
  const V4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
  const V4 t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
  const V4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
  const V4 t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
  r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r1 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r2 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

[[gnu::always_inline]] inline V4 LoadV4(const uint8_t* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void StoreV4(uint8_t* p, V4 v) {
  std::memcpy(p, &v, sizeof v);
}

constexpr bool kLittle = std::endian::native == std::endian::little;

// XORs words [0, words) of each sponge's input block at off into the state.
[[gnu::always_inline]] inline void XorBlocks(V4 (&a)[25],
                                             const uint8_t* const in[4],
                                             size_t off, size_t words) {
  const uint8_t* const p0 = in[0] + off;
  const uint8_t* const p1 = in[1] + off;
  const uint8_t* const p2 = in[2] + off;
  const uint8_t* const p3 = in[3] + off;
  size_t i = 0;
  if constexpr (kLittle) {
    for (; i + 4 <= words; i += 4) {
      V4 r0 = LoadV4(p0 + 8 * i), r1 = LoadV4(p1 + 8 * i);
      V4 r2 = LoadV4(p2 + 8 * i), r3 = LoadV4(p3 + 8 * i);
      Transpose(r0, r1, r2, r3);
      a[i] ^= r0;
      a[i + 1] ^= r1;
      a[i + 2] ^= r2;
      a[i + 3] ^= r3;
    }
  }
  for (; i < words; ++i) {
    a[i] ^= V4{Load64(p0 + 8 * i), Load64(p1 + 8 * i), Load64(p2 + 8 * i),
               Load64(p3 + 8 * i)};
  }
}

// Writes words [0, words) of the state to each sponge's output block at
// off. The pointers are read once: stores through them could alias out.
[[gnu::always_inline]] inline void StoreBlocks(const V4 (&a)[25],
                                               uint8_t* const out[4],
                                               size_t off, size_t words) {
  uint8_t* const p0 = out[0] + off;
  uint8_t* const p1 = out[1] + off;
  uint8_t* const p2 = out[2] + off;
  uint8_t* const p3 = out[3] + off;
  size_t i = 0;
  if constexpr (kLittle) {
    for (; i + 4 <= words; i += 4) {
      V4 r0 = a[i], r1 = a[i + 1], r2 = a[i + 2], r3 = a[i + 3];
      Transpose(r0, r1, r2, r3);
      StoreV4(p0 + 8 * i, r0);
      StoreV4(p1 + 8 * i, r1);
      StoreV4(p2 + 8 * i, r2);
      StoreV4(p3 + 8 * i, r3);
    }
  }
  for (; i < words; ++i) {
    const V4 w = a[i];
    Store64(p0 + 8 * i, w[0]);
    Store64(p1 + 8 * i, w[1]);
    Store64(p2 + 8 * i, w[2]);
    Store64(p3 + 8 * i, w[3]);
  }
}

// The single sponge's whole-block work, with the permutation inlined and
// the state copied in and out once per call rather than once per block.

// XORs in and permutes n blocks of input.
QO_KECCAK_SCALAR void AbsorbBlocks(uint64_t (&s)[25], const uint8_t* in,
                                   size_t n, size_t rate) {
  uint64_t a[25];
  std::memcpy(a, s, sizeof a);
  for (; n > 0; --n, in += rate) {
    for (size_t i = 0; i < rate / 8; ++i) a[i] ^= Load64(in + 8 * i);
    Permute(a);
  }
  std::memcpy(s, a, sizeof a);
}

// Permutes and writes out n blocks of output.
QO_KECCAK_SCALAR void SqueezeBlocks1(uint64_t (&s)[25], uint8_t* out, size_t n,
                                     size_t rate) {
  uint64_t a[25];
  std::memcpy(a, s, sizeof a);
  for (; n > 0; --n, out += rate) {
    Permute(a);
    for (size_t i = 0; i < rate / 8; ++i) Store64(out + 8 * i, a[i]);
  }
  std::memcpy(s, a, sizeof a);
}

// The four-way sponge's whole-block work, compiled for each target with
// the permutation and the transposes inlined.

// XORs in and permutes n blocks of each sponge's input.
QO_KECCAK_VECTOR void AbsorbBlocksX4(V4 (&a)[25], const uint8_t* const in[4],
                                     size_t n, size_t rate) {
  for (size_t b = 0; b < n; ++b) {
    XorBlocks(a, in, b * rate, rate / 8);
    PermuteX4(a);
  }
}

// Permutes and writes out n blocks of each sponge's output.
QO_KECCAK_VECTOR void SqueezeBlocksX4(V4 (&a)[25], uint8_t* const out[4],
                                      size_t n, size_t rate) {
  for (size_t b = 0; b < n; ++b) {
    PermuteX4(a);
    StoreBlocks(a, out, b * rate, rate / 8);
  }
}

// XORs len bytes into the state from byte offset pos (pos + len <= 200).
void XorBytes(uint64_t (&a)[25], size_t pos, const uint8_t* in, size_t len) {
  while (len > 0 && pos % 8 != 0) {
    a[pos / 8] ^= uint64_t{*in++} << (8 * (pos % 8));
    ++pos;
    --len;
  }
  for (; len >= 8; len -= 8, pos += 8, in += 8) a[pos / 8] ^= Load64(in);
  for (; len > 0; --len, ++pos) a[pos / 8] ^= uint64_t{*in++} << (8 * (pos % 8));
}

void ExtractBytes(const uint64_t (&a)[25], size_t pos, uint8_t* out,
                  size_t len) {
  while (len > 0 && pos % 8 != 0) {
    *out++ = static_cast<uint8_t>(a[pos / 8] >> (8 * (pos % 8)));
    ++pos;
    --len;
  }
  for (; len >= 8; len -= 8, pos += 8, out += 8) Store64(out, a[pos / 8]);
  for (; len > 0; --len, ++pos) {
    *out++ = static_cast<uint8_t>(a[pos / 8] >> (8 * (pos % 8)));
  }
}

size_t RateOf(Shake::Kind kind) {
  return kind == Shake::Kind::k128 ? 168 : 136;
}

}  // namespace

// KeccakSponge

KeccakSponge::KeccakSponge(size_t rate, uint8_t domain)
    : a_{},
      rate_(static_cast<uint32_t>(rate)),
      pos_(0),
      domain_(domain),
      squeezing_(false) {}

KeccakSponge::~KeccakSponge() { crypto::Wipe(a_, sizeof a_); }

void KeccakSponge::Absorb(std::span<const uint8_t> data) {
  const uint8_t* in = data.data();
  size_t len = data.size();
  if (pos_ != 0) {
    const size_t n = std::min<size_t>(len, rate_ - pos_);
    XorBytes(a_, pos_, in, n);
    in += n;
    len -= n;
    pos_ += static_cast<uint32_t>(n);
    if (pos_ < rate_) return;
    KeccakF1600(a_);
    pos_ = 0;
  }
  const size_t blocks = len / rate_;
  if (blocks > 0) {
    AbsorbBlocks(a_, in, blocks, rate_);
    in += blocks * rate_;
    len -= blocks * rate_;
  }
  XorBytes(a_, 0, in, len);
  pos_ = static_cast<uint32_t>(len);
}

void KeccakSponge::Finish() {
  a_[pos_ / 8] ^= uint64_t{domain_} << (8 * (pos_ % 8));
  a_[(rate_ - 1) / 8] ^= uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  squeezing_ = true;
  pos_ = rate_;  // the first output needs a permutation
}

void KeccakSponge::Squeeze(std::span<uint8_t> out) {
  if (!squeezing_) Finish();
  uint8_t* o = out.data();
  size_t len = out.size();
  while (len > 0) {
    if (pos_ == rate_) {
      KeccakF1600(a_);
      pos_ = 0;
    }
    const size_t n = std::min<size_t>(len, rate_ - pos_);
    ExtractBytes(a_, pos_, o, n);
    o += n;
    len -= n;
    pos_ += static_cast<uint32_t>(n);
  }
}

void KeccakSponge::SqueezeBlocks(uint8_t* out, size_t n) {
  if (!squeezing_) Finish();
  if (pos_ != rate_) {
    Squeeze({out, n * rate_});
    return;
  }
  SqueezeBlocks1(a_, out, n, rate_);
}

void KeccakSponge::Reset() {
  std::memset(a_, 0, sizeof a_);
  pos_ = 0;
  squeezing_ = false;
}

// Shake

Shake::Shake(Kind kind) : sponge_(RateOf(kind), 0x1f) {}

void Shake128(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Shake s(Shake::Kind::k128);
  s.Absorb(in);
  s.Squeeze(out);
}

void Shake256(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Shake s(Shake::Kind::k256);
  s.Absorb(in);
  s.Squeeze(out);
}

void Sha3_256Into(std::span<const uint8_t> in, std::span<uint8_t, 32> out) {
  KeccakSponge s(136, 0x06);
  s.Absorb(in);
  s.Squeeze(out);
}

void Sha3_512Into(std::span<const uint8_t> in, std::span<uint8_t, 64> out) {
  KeccakSponge s(72, 0x06);
  s.Absorb(in);
  s.Squeeze(out);
}

// ShakeX4

// The state is zeroed through the library's memset: GCC would clear the
// 800 bytes inline with rep stos, which takes longer to start than the
// stores take.
ShakeX4::ShakeX4(Shake::Kind kind)
    : rate_(static_cast<uint32_t>(RateOf(kind))),
      domains_{0x1f, 0x1f, 0x1f, 0x1f} {
  crypto::Wipe(a_, sizeof a_);
}

ShakeX4::ShakeX4(size_t rate, const uint8_t (&domains)[4])
    : rate_(static_cast<uint32_t>(rate)),
      domains_{domains[0], domains[1], domains[2], domains[3]} {
  crypto::Wipe(a_, sizeof a_);
}

ShakeX4::~ShakeX4() { crypto::Wipe(a_, sizeof a_); }

void ShakeX4::Absorb(const uint8_t* const in[4], size_t len) {
  const size_t lens[4] = {len, len, len, len};
  Absorb(in, lens);
}

void ShakeX4::Absorb(const uint8_t* const in[4], const size_t (&len)[4]) {
  const size_t words = rate_ / 8;
  // Division by the constant rates (a division by rate_ takes as long as
  // absorbing a short input).
  const size_t blocks = rate_ == 168   ? len[0] / 168
                        : rate_ == 136 ? len[0] / 136
                                       : len[0] / rate_;
  AbsorbBlocksX4(a_, in, blocks, rate_);
  // The last, partial blocks: whole words straight from the input, the
  // rest of a word gathered in a register with the domain byte after it.
  const size_t off = blocks * rate_;
  size_t common = len[0] - off;
  for (int l = 1; l < 4; ++l) common = std::min(common, len[l] - off);
  XorBlocks(a_, in, off, common / 8);
  for (int l = 0; l < 4; ++l) {
    const uint8_t* p = in[l] + off;
    const size_t rest = len[l] - off;
    for (size_t i = common / 8; i < rest / 8; ++i) {
      a_[i][l] ^= Load64(p + 8 * i);
    }
    uint64_t last = uint64_t{domains_[l]} << (8 * (rest % 8));
    for (size_t j = rest % 8; j-- > 0;) {
      last ^= uint64_t{p[rest / 8 * 8 + j]} << (8 * j);
    }
    a_[rest / 8][l] ^= last;
  }
  a_[words - 1] ^= uint64_t{0x80} << 56;
}

void ShakeX4::SqueezeBlocks(uint8_t* const out[4], size_t n) {
  SqueezeBlocksX4(a_, out, n, rate_);
}

}  // namespace qo::crypto
