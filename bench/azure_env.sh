#!/usr/bin/env bash
# A warm `qo azure env ent --shell sh` after a login, beside `cat` of the
# token file (the floor) and a warm `qo daemon status`, in one interleaved
# run (bench/interleaved.c): each median, and the median per-round ratio to
# `cat`. The target: qo azure env at most 7x cat in the same run.
#
# QO_BENCH_PREBUILT=1 uses build/bench as it is (no setup, no build).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${QO_BENCH_PREBUILT:-}" ]; then
  scripts/setup >/dev/null
  scripts/build bench
fi
rounds=${QO_BENCH_ROUNDS:-300}
. bench/fake.sh

sign_in
qo config set server.entra_url "$url" >/dev/null
T=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
C=a5b4c3d2-e1f0-0f1e-2d3c-4b5a69788796
ctl /entra/app "{\"path\": \"$V/apps/ent\", \"tenant_id\": \"$T\", \"client_id\": \"$C\"}"
qo azure configure ent --app "$V/apps/ent" >/dev/null 2>&1
qo azure login ent --no-input --no-az-login >/dev/null
file="$tmp/state/qo/azure/ent.jwt"
[ -s "$file" ] || file=$(qo azure env ent --shell sh | sed -n "s/^export AZURE_FEDERATED_TOKEN_FILE='\(.*\)'$/\1/p")
qo azure env ent --shell sh >/dev/null  # warm

cc -O2 bench/interleaved.c -o "$tmp/interleaved"
echo "Interleaved, $rounds rounds: median time, and median ratio to cat of the token file (target: qo azure env at most 7x)"
"$tmp/interleaved" "$rounds" cat "$file" -- \
  env $qo_env build/bench/qo-develop azure env ent --shell sh -- \
  env $qo_env build/bench/qo-develop daemon status
