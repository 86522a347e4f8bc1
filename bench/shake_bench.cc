// The Keccak sponges on their own: one permutation with the squeeze of one
// block (single and four-way), and the short absorbs the lattice schemes
// start every stream with.
#include <benchmark/benchmark.h>

#include <array>

#include "crypto/shake.h"

namespace {

using qo::crypto::Shake;
using qo::crypto::ShakeX4;

// One SHAKE128 permutation and the copy-out of its 168-byte block.
void BM_Shake128SqueezeBlock(benchmark::State& state) {
  Shake s(Shake::Kind::k128);
  const std::array<uint8_t, 34> in{};
  s.Absorb(in);
  std::array<uint8_t, 168> out;
  for (auto _ : state) {
    s.SqueezeBlocks(out.data(), 1);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Shake128SqueezeBlock);

// One four-way permutation and the copy-out of a block per sponge.
void BM_ShakeX4SqueezeBlock(benchmark::State& state) {
  ShakeX4 s(Shake::Kind::k128);
  const std::array<uint8_t, 34> in{};
  const uint8_t* ins[4] = {in.data(), in.data(), in.data(), in.data()};
  s.Absorb(ins, in.size());
  std::array<std::array<uint8_t, 168>, 4> out;
  uint8_t* outs[4] = {out[0].data(), out[1].data(), out[2].data(),
                      out[3].data()};
  for (auto _ : state) {
    s.SqueezeBlocks(outs, 1);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ShakeX4SqueezeBlock);

// A four-way stream's set-up: the sponges, an absorb of Arg bytes per
// sponge (34: the matrix seeds, 66: the secret and mask seeds) and no
// permutation.
void BM_ShakeX4Absorb(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  std::array<std::array<uint8_t, 200>, 4> in{};
  const uint8_t* ins[4] = {in[0].data(), in[1].data(), in[2].data(),
                           in[3].data()};
  for (auto _ : state) {
    ShakeX4 s(Shake::Kind::k256);
    s.Absorb(ins, len);
    benchmark::DoNotOptimize(&s);
  }
}
BENCHMARK(BM_ShakeX4Absorb)->Arg(34)->Arg(66)->Arg(200);

// SHAKE256 of a 64-byte input to 64 bytes: the single sponge end to end.
void BM_Shake256Short(benchmark::State& state) {
  std::array<uint8_t, 64> in{};
  std::array<uint8_t, 64> out;
  for (auto _ : state) {
    qo::crypto::Shake256(in, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Shake256Short);

// SHA3-256 of an ML-KEM-1024 encapsulation key (1568 bytes, 12 blocks).
void BM_Sha3_256Long(benchmark::State& state) {
  std::array<uint8_t, 1568> in{};
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    qo::crypto::Sha3_256Into(in, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Sha3_256Long);

}  // namespace

BENCHMARK_MAIN();
