#!/usr/bin/env bash
# Times whole runs of `qo version` and `qo` (the root help) against /bin/true
# with hyperfine, beside an empty program that loads the shared OpenSSL
# libraries at start (what qo would pay if it did not open them on first
# use); then the same in one interleaved run, whose ratios to /bin/true hold
# on a machine busy with other work; then, in process, the spawn benchmark,
# the command table that every run builds, and the registry's start-up
# (lint, flattening, class check, child kinds). Before those, perf stat
# counts each start's CPU time (task-clock) and page faults over 200 runs:
# wall time on a busy machine includes waiting for a core, these do not.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup
scripts/build bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo 'int main(void) { return 0; }' >"$tmp/empty.c"
cc -O2 "$tmp/empty.c" -o "$tmp/empty-with-openssl" -Wl,--no-as-needed -lssl -lcrypto
hyperfine -N --warmup 50 --runs 500 --export-markdown /dev/stdout \
  '/bin/true' "$tmp/empty-with-openssl" 'build/bench/qo version' 'build/bench/qo'
echo "perf stat, 200 runs each: CPU time and page faults of one start"
for cmd in /bin/true "$tmp/empty-with-openssl" 'build/bench/qo version' 'build/bench/qo'; do
  # shellcheck disable=SC2086
  perf stat -x, -e task-clock,page-faults -r 200 $cmd 2>"$tmp/stat" >/dev/null
  awk -F, -v cmd="$cmd" '$3 == "task-clock" { ms = $1 } $3 == "page-faults" { pf = $1 }
    END { printf "  %8.3f ms CPU  %5d page faults  %s\n", ms, pf, cmd }' "$tmp/stat"
done
cc -O2 bench/interleaved.c -o "$tmp/interleaved"
echo "Interleaved: median time, and median ratio to /bin/true in the same round"
"$tmp/interleaved" 300 /bin/true -- "$tmp/empty-with-openssl" -- \
  build/bench/qo version -- build/bench/qo
build/bench/bench/qo_startup_bench
build/bench/bench/qo_command_table_bench
build/bench/bench/qo_registry_bench --benchmark_filter=BM_RegistryStartUp

# A release build beside the bench tree (sharing its generated schema), and
# its qo version on a terminal with a newer release on record and a notice
# shown an hour ago, against the bench tree's qo version, which checks no
# versions: reading the answers and the notice must not slow a start.
if [ ! -f build/bench-release/build.ninja ]; then
  cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQO_BUILD_TESTS=OFF -DQO_RELEASE=v0.2.1 -DQO_PROTO_FROM=build/bench >/dev/null
fi
ninja -C build/bench-release -j"${QO_JOBS:-$(nproc)}" qo >/dev/null
state="$tmp/state"
mkdir -p "$state" "$tmp/home"
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
hour_ago=$(date -u -d '1 hour ago' +%Y-%m-%dT%H:%M:%SZ)
printf '{\n  "prod": {\n    "min_version": "v0.1.0",\n    "latest_version": "v9.9.9",\n    "checked_at": "%s"\n  }\n}\n' \
  "$now" >"$state/version-check.json"
printf '%s\n' "$hour_ago" >"$state/update-notice"
echo "Interleaved on a terminal: qo version of the bench tree, then of the release tree"
HOME="$tmp/home" QO_STATE_DIR="$state" "$tmp/interleaved" 300 \
  script -qec 'build/bench/qo version' /dev/null -- \
  script -qec 'build/bench-release/qo version' /dev/null
if ldd build/bench-release/qo | grep -Eq 'libplist|libpugixml'; then
  echo "startup: build/bench-release/qo links libplist or libpugixml at start" >&2
  exit 1
fi
