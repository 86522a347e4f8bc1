// The CRX3 signed-data digest of a 256 MiB archive read from a file, and
// `openssl dgst -sha256` of the same file, in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/io.h"
#include "crx3/crx3.h"

namespace {

constexpr size_t kArchiveSize = size_t{256} << 20;

// The archive, written once to a temporary file.
const std::string& ArchivePath() {
  static const std::string* path = [] {
    char tmpl[] = "/tmp/qo-crx3-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
    for (size_t done = 0; done < kArchiveSize; done += block.size()) {
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        std::abort();
      }
    }
    close(fd);
    return new std::string(tmpl);
  }();
  return *path;
}

const std::string kSPKI(91, '\x30');

void BM_DigestSignedData(benchmark::State& state) {
  const std::string& path = ArchivePath();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY);
    qo::FdReader reader(fd);
    auto digest = qo::crx3::DigestSignedData(kSPKI, reader);
    close(fd);
    if (!digest) state.SkipWithError(digest.error().Text().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveSize));
}
BENCHMARK(BM_DigestSignedData)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSLDgstSha256(benchmark::State& state) {
  const std::string command =
      "openssl dgst -sha256 '" + ArchivePath() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("openssl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveSize));
}
BENCHMARK(BM_OpenSSLDgstSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(ArchivePath().c_str());
  return 0;
}
