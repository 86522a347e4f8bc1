#!/usr/bin/env bash
# `qo run --env A=<V>/open/plain -- true` beside `qo vault secret get` of the
# same record (released at once) and `env A=x true` (the floor of starting a
# program), qo-develop against the local fake with a warm daemon, in one
# interleaved run (bench/interleaved.c; ratios are to `secret get`).
# Target: the median ratio of run to secret get at most 1.2 (run adds a
# GetRecord, the start of the command and the wait for it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
scripts/build bench
rounds=${QO_BENCH_ROUNDS:-200}
. bench/fake.sh

sign_in
# The daemon is warm, and both commands work.
qo vault secret get "$V/open/plain" >/dev/null
qo run --env "A=$V/open/plain" -- true

# interleaved.c splits its commands at "--": run's flags end at the
# command's name without one.
cc -O2 bench/interleaved.c -o "$tmp/interleaved"
echo "Interleaved ($rounds rounds): median time, and median ratio to qo vault secret get"
"$tmp/interleaved" "$rounds" \
  env $qo_env build/bench/qo-develop vault secret get "$V/open/plain" -- \
  env $qo_env build/bench/qo-develop run --env "A=$V/open/plain" true -- \
  env A=x true
