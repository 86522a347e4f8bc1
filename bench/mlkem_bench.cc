// ML-KEM-1024 key generation, encapsulation and decapsulation, and the
// SHAKE sponge beneath them.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "crypto/mlkem/mlkem.h"
#include "crypto/shake.h"

namespace {

using qo::crypto::mlkem::ParameterSet;

constexpr ParameterSet kSet = ParameterSet::k1024;

std::array<uint8_t, 64> Seed() {
  std::array<uint8_t, 64> s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i);
  return s;
}

void BM_MlKem1024KeyGen(benchmark::State& state) {
  const auto seed = Seed();
  for (auto _ : state) {
    auto kp = qo::crypto::mlkem::KeyGenFromSeed(kSet, seed);
    benchmark::DoNotOptimize(kp);
  }
}
BENCHMARK(BM_MlKem1024KeyGen);

void BM_MlKem1024Encaps(benchmark::State& state) {
  auto kp = qo::crypto::mlkem::KeyGenFromSeed(kSet, Seed());
  const std::array<uint8_t, 32> m{1, 2, 3};
  for (auto _ : state) {
    auto enc = qo::crypto::mlkem::Encaps(kSet, kp->encapsulation_key, m);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_MlKem1024Encaps);

void BM_MlKem1024Decaps(benchmark::State& state) {
  auto kp = qo::crypto::mlkem::KeyGenFromSeed(kSet, Seed());
  const std::array<uint8_t, 32> m{1, 2, 3};
  auto enc = qo::crypto::mlkem::Encaps(kSet, kp->encapsulation_key, m);
  for (auto _ : state) {
    auto k = qo::crypto::mlkem::Decaps(kSet, kp->decapsulation_key.span(),
                                       enc->ciphertext);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_MlKem1024Decaps);

// The matrix expansion's share: one SHAKE128 stream of 3 blocks, as
// SampleNTT reads it, per matrix entry (16 for ML-KEM-1024).
void BM_Shake128ThreeBlocks(benchmark::State& state) {
  std::array<uint8_t, 34> in{};
  std::array<uint8_t, 504> out;
  for (auto _ : state) {
    qo::crypto::Shake s(qo::crypto::Shake::Kind::k128);
    s.Absorb(in);
    s.Squeeze(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_Shake128ThreeBlocks);

// The same for four streams at once.
void BM_Shake128X4ThreeBlocks(benchmark::State& state) {
  std::array<uint8_t, 34> in{};
  std::array<std::array<uint8_t, 504>, 4> out;
  const uint8_t* ins[4] = {in.data(), in.data(), in.data(), in.data()};
  uint8_t* outs[4] = {out[0].data(), out[1].data(), out[2].data(),
                      out[3].data()};
  for (auto _ : state) {
    qo::crypto::ShakeX4 s(qo::crypto::Shake::Kind::k128);
    s.Absorb(ins, in.size());
    s.SqueezeBlocks(outs, 3);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * 4 * 504);
}
BENCHMARK(BM_Shake128X4ThreeBlocks);

}  // namespace

BENCHMARK_MAIN();
