// The first by-name lookup of the vault use service in a fresh process:
// registering the whole schema (qo::proto::Pool()), then the service's 60
// methods with their input and output types; beside it, @bufbuild/protobuf's
// createFileRegistry over the build's descriptor set, with the same lookups,
// in Node. Each iteration is a fresh process that times itself in-process
// and prints the microseconds; the benchmark reports that time.
#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qo_proto/schema_files.h"

namespace {

std::string self;

// The first lookup, timed in this process.
int FirstLookup() {
  const auto start = std::chrono::steady_clock::now();
  const google::protobuf::DescriptorPool* pool = qo::proto::Pool();
  const google::protobuf::ServiceDescriptor* service =
      pool->FindServiceByName("quellora.vaultuse.v1.VaultUseService");
  int found = 0;
  for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* method =
        pool->FindMethodByName(service->full_name() + "." +
                               service->method(i)->name());
    found += method != nullptr && method->input_type() != nullptr &&
             method->output_type() != nullptr;
  }
  const auto us = std::chrono::duration<double, std::micro>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (found != 60) return 1;
  std::printf("%.1f\n", us);
  return 0;
}

// Runs `command`, which prints one time in microseconds, as one iteration.
void RunTimed(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double us = -1;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &us) != 1) us = -1;
    if (pipe != nullptr && ::pclose(pipe) != 0) us = -1;
    if (us < 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    state.SetIterationTime(us / 1e6);
  }
}

void BM_QoFirstLookup(benchmark::State& state) {
  RunTimed(state, "'" + self + "' --first-lookup");
}
BENCHMARK(BM_QoFirstLookup)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_NodeCreateFileRegistry(benchmark::State& state) {
  RunTimed(state, std::string("cd '") + QO_SOURCE_DIR +
                      "/tests/fakeservice' && node --input-type=module "
                      "- '" QO_SCHEMA "' < '" QO_SOURCE_DIR
                      "/bench/schema_registry.mjs'");
}
BENCHMARK(BM_NodeCreateFileRegistry)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  self = argv[0];
  if (argc == 2 && std::strcmp(argv[1], "--first-lookup") == 0) {
    return FirstLookup();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
