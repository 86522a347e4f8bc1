// The CRX3 signed-data digest of a 256 MiB archive read from a file, and
// `openssl dgst -sha256` of the same file, in one run; and the local work of
// qo vault crx sign on a 256 MiB `zip -0` archive (read whole, the manifest
// read from it, the digest) beside `sha256sum`, `openssl dgst -sha256` and
// python's hashlib.sha256 of the whole file read at once (the same work).
// Targets: at most 1.2x sha256sum and 1.2x python.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/read_whole.h"
#include "base/io.h"
#include "crx3/crx3.h"
#include "crx3/manifest.h"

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

// The folder of the stored archive, once made.
std::string zip_dir;

// A stored (zip -0) archive of a manifest and 256 MiB of data.
const std::string& StoredZipPath() {
  static const std::string* path = [] {
    char tmpl[] = "/tmp/qo-crx3-zip-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    std::string dir = tmpl;
    zip_dir = dir;
    std::string command = "cd " + dir +
                          " && printf '{\"name\":\"Bench\",\"version\":\"1\"}' > manifest.json"
                          " && head -c " + std::to_string(kArchiveSize) +
                          " /dev/urandom > data.bin && zip -q -0 ext.zip manifest.json data.bin"
                          " && rm data.bin manifest.json";
    if (std::system(command.c_str()) != 0) std::abort();
    return new std::string(dir + "/ext.zip");
  }();
  return *path;
}

void BM_CRXSignLocalWork(benchmark::State& state) {
  const std::string& path = StoredZipPath();
  for (auto _ : state) {
    auto archive = qo::ReadWholeFile(path, "reading", "reading");
    if (!archive) state.SkipWithError(archive.error().Text().c_str());
    auto manifest = qo::crx3::ExtensionManifest(*archive);
    if (!manifest) state.SkipWithError(manifest.error().Text().c_str());
    auto digest = qo::crx3::DigestSignedData(kSPKI, std::string_view(*archive));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveSize));
}
BENCHMARK(BM_CRXSignLocalWork)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunPeer(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArchiveSize));
}
void BM_Sha256sumZip(benchmark::State& state) {
  RunPeer(state, "sha256sum '" + StoredZipPath() + "' > /dev/null");
}
BENCHMARK(BM_Sha256sumZip)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_OpenSSLDgstSha256Zip(benchmark::State& state) {
  RunPeer(state, "openssl dgst -sha256 '" + StoredZipPath() + "' > /dev/null");
}
BENCHMARK(BM_OpenSSLDgstSha256Zip)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_PythonWholeReadSha256Zip(benchmark::State& state) {
  RunPeer(state, "python3 -c 'import hashlib,sys; "
                 "hashlib.sha256(open(sys.argv[1],\"rb\").read()).hexdigest()' '" +
                     StoredZipPath() + "'");
}
BENCHMARK(BM_PythonWholeReadSha256Zip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(ArchivePath().c_str());
  if (!zip_dir.empty() && std::system(("rm -rf '" + zip_dir + "'").c_str()) != 0) return 1;
  return 0;
}
