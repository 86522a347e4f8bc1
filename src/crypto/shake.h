// SHAKE128 and SHAKE256 (FIPS 202) with incremental absorbing and squeezing,
// on our own Keccak-f[1600]; also SHA3-256/512 over the same sponge and a
// four-way form that runs four independent sponges side by side (the lanes
// of one permutation are vectors of four words, which the compiler maps to
// SIMD registers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qo::crypto {

// A Keccak-f[1600] sponge with a byte-aligned rate and a domain-separation
// byte (0x1f for SHAKE, 0x06 for SHA3).
class KeccakSponge {
 public:
  KeccakSponge(size_t rate, uint8_t domain);
  ~KeccakSponge();  // wipes the state
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  size_t rate() const { return rate_; }
  // Only before the first Squeeze.
  void Absorb(std::span<const uint8_t> data);
  void Squeeze(std::span<uint8_t> out);
  // Squeeze of n * rate bytes, straight from the state when the output so
  // far was whole blocks.
  void SqueezeBlocks(uint8_t* out, size_t n);
  void Reset();

 private:
  void Finish();

  uint64_t a_[25];
  uint32_t rate_;
  uint32_t pos_;
  uint8_t domain_;
  bool squeezing_;
};

class Shake {
 public:
  enum class Kind { k128, k256 };

  explicit Shake(Kind kind);
  ~Shake() = default;  // the sponge wipes its state
  Shake(const Shake& other) = default;
  Shake& operator=(const Shake& other) = default;
  Shake(Shake&&) noexcept = default;
  Shake& operator=(Shake&&) noexcept = default;

  // 168 or 136 bytes.
  size_t rate() const { return sponge_.rate(); }
  // Absorbs more input; only before the first Squeeze (absorbing after it
  // starts a new hash is not supported: Reset first).
  void Absorb(std::span<const uint8_t> data) { sponge_.Absorb(data); }
  // Squeezes the next bytes of output; calls may be repeated, and the
  // concatenated output equals one squeeze of the total length.
  void Squeeze(std::span<uint8_t> out) { sponge_.Squeeze(out); }
  // Squeeze of n * rate() bytes (fastest when every squeeze so far was of
  // whole blocks).
  void SqueezeBlocks(uint8_t* out, size_t n) { sponge_.SqueezeBlocks(out, n); }
  // Back to the empty input.
  void Reset() { sponge_.Reset(); }

 private:
  KeccakSponge sponge_;
};

// One-shot forms.
void Shake128(std::span<const uint8_t> in, std::span<uint8_t> out);
void Shake256(std::span<const uint8_t> in, std::span<uint8_t> out);
// SHA3-256 and SHA3-512 on the same permutation (for the hot paths of
// ML-KEM; crypto/sha3.h is the general interface).
void Sha3_256Into(std::span<const uint8_t> in, std::span<uint8_t, 32> out);
void Sha3_512Into(std::span<const uint8_t> in, std::span<uint8_t, 64> out);

// Four SHAKE sponges of one kind side by side. Each absorbs one input of a
// common length in a single call; output comes in whole blocks.
class ShakeX4 {
 public:
  explicit ShakeX4(Shake::Kind kind);
  // Sponges of one rate (168 or 136) with their own domain bytes: 0x1f for
  // SHAKE, 0x06 for SHA3 (SHA3-256 has SHAKE256's rate).
  ShakeX4(size_t rate, const uint8_t (&domains)[4]);
  ~ShakeX4();  // wipes the state
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;

  size_t rate() const { return rate_; }
  // Absorbs in[i][0..len) into sponge i and pads; once.
  void Absorb(const uint8_t* const in[4], size_t len);
  // The same for lengths that fill the same number of whole blocks
  // (len[i] / rate() equal for all i).
  void Absorb(const uint8_t* const in[4], const size_t (&len)[4]);
  // Writes n blocks (n * rate() bytes) of each sponge's output to out[i].
  void SqueezeBlocks(uint8_t* const out[4], size_t n);

 private:
  // Lane x + 5y of the four states: element i is sponge i's word (kept as
  // vectors so the permutation loads and stores them whole).
  using Lane [[gnu::vector_size(32)]] = uint64_t;

  Lane a_[25];
  uint32_t rate_;
  uint8_t domains_[4];
};

}  // namespace qo::crypto
