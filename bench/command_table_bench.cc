// The command table that every run of qo builds before it parses its
// arguments: the tree of nodes, the root command made from it, and its
// destruction at exit. Set beside a whole `qo version` (bench/startup.sh),
// it shows what share of the program's start the table takes.
#include <benchmark/benchmark.h>

#include <memory>

#include "commands/tables.h"
#include "commands/tree.h"
#include "frame/cli.h"
#include "frame/root.h"
#include "frame/system.h"

namespace {

void BM_Nodes(benchmark::State& state) {
  for (auto _ : state) {
    auto tree = qo::commands::Tree();
    benchmark::DoNotOptimize(tree);
  }
}
BENCHMARK(BM_Nodes)->Unit(benchmark::kMicrosecond);

// Nodes, root command and its destruction, as one run of qo pays them.
void BM_RootCommand(benchmark::State& state) {
  const qo::frame::System sys = qo::frame::RealSystem();
  for (auto _ : state) {
    auto root = qo::frame::NewRootCmd(sys, qo::commands::Tree(), qo::commands::RootGroups(),
                                      qo::commands::GlobalFlags());
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_RootCommand)->Unit(benchmark::kMicrosecond);

// The destruction alone.
void BM_RootCommandDestroyed(benchmark::State& state) {
  const qo::frame::System sys = qo::frame::RealSystem();
  for (auto _ : state) {
    state.PauseTiming();
    auto root = qo::frame::NewRootCmd(sys, qo::commands::Tree(), qo::commands::RootGroups(),
                                      qo::commands::GlobalFlags());
    state.ResumeTiming();
    root.reset();
  }
}
BENCHMARK(BM_RootCommandDestroyed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
