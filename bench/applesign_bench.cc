// The Mach-O side of qo apple codesign on a laid-out universal file of two
// 100 MiB slices, on tmpfs: Verify of both slices (every page hashed),
// SplitUniversal and JoinUniversal. bench/apple_sign.sh times the outside
// tools beside it (sha256sum, openssl dgst, llvm-lipo -thin and -create).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "applesign/macho.h"

namespace {

namespace fs = std::filesystem;
namespace macho = qo::applesign::macho;

// QO_APPLE_BENCH_DIR: the folder bench/apple_sign.sh laid the file out in
// (u, and its slices x86_64 and arm64).
std::string Dir() {
  const char* dir = getenv("QO_APPLE_BENCH_DIR");
  return dir ? dir : "/dev/shm/qo-apple-bench";
}

void BM_VerifyBothSlices(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    for (std::string arch : {"x86_64", "arm64"}) {
      auto stored = macho::Verify(Dir() + "/" + arch);
      if (!stored) state.SkipWithError(stored.error().Text().c_str());
      benchmark::DoNotOptimize(stored);
      bytes += static_cast<int64_t>(fs::file_size(Dir() + "/" + arch));
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_VerifyBothSlices)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitUniversal(benchmark::State& state) {
  std::string work = Dir() + "/split";
  for (auto _ : state) {
    fs::remove_all(work);
    fs::create_directory(work);
    auto slices = macho::SplitUniversal(Dir() + "/u", work);
    if (!slices) state.SkipWithError(slices.error().Text().c_str());
  }
  fs::remove_all(work);
}
BENCHMARK(BM_SplitUniversal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinUniversal(benchmark::State& state) {
  std::string out = Dir() + "/joined";
  std::vector<macho::Slice> slices = {{Dir() + "/x86_64", "x86_64"}, {Dir() + "/arm64", "arm64"}};
  for (auto _ : state) {
    fs::remove(out);
    auto joined = macho::JoinUniversal(out, slices);
    if (!joined) state.SkipWithError(joined.error().Text().c_str());
  }
  fs::remove(out);
}
BENCHMARK(BM_JoinUniversal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
