// The record-kind registry's start-up in process: the lint of the built-in
// manifests, the flattening into rows, the class check and the child kinds,
// as main runs them once before the command line is parsed. Set beside the
// time of a whole `qo version` (bench/startup.sh), it shows what share of
// the program's start the registry takes.
#include <benchmark/benchmark.h>

#include "vault/manifest.h"
#include "vault/resourcekind.h"

namespace {

void BM_RegistryStartUp(benchmark::State& state) {
  auto publishers = qo::resourcekind::Publishers();
  auto bundles = qo::resourcekind::Bundles();
  for (auto _ : state) {
    auto registry = qo::resourcekind::Registry::Build(publishers, bundles);
    if (!registry) state.SkipWithError(registry.error().Text().c_str());
    benchmark::DoNotOptimize(registry);
  }
}
BENCHMARK(BM_RegistryStartUp);

void BM_Lint(benchmark::State& state) {
  auto publishers = qo::resourcekind::Publishers();
  auto bundles = qo::resourcekind::Bundles();
  for (auto _ : state) {
    benchmark::DoNotOptimize(qo::manifest::ValidateSet(publishers, bundles));
    benchmark::DoNotOptimize(qo::manifest::CheckExplainBinding(bundles));
  }
}
BENCHMARK(BM_Lint);

void BM_ByRef(benchmark::State& state) {
  qo::resourcekind::StartUp();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qo::resourcekind::ByRef("quellora.totp/mint-code"));
  }
}
BENCHMARK(BM_ByRef);

}  // namespace

BENCHMARK_MAIN();
