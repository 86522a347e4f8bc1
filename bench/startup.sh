#!/usr/bin/env bash
# Times whole runs of `qo version` and `qo` (the root help) against /bin/true
# with hyperfine, and runs the in-process spawn benchmark and the registry's
# start-up (lint, flattening, class check, child kinds) in process.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build bench
hyperfine -N --warmup 50 --runs 500 --export-markdown /dev/stdout \
  '/bin/true' 'build/bench/qo version' 'build/bench/qo'
build/bench/bench/qo_startup_bench
build/bench/bench/qo_registry_bench --benchmark_filter=BM_RegistryStartUp
