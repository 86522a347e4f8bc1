#!/usr/bin/env bash
# Times whole runs of `qo version` and `qo` (the root help) against /bin/true
# with hyperfine, beside an empty program that loads the shared OpenSSL
# libraries at start (what qo would pay if it did not open them on first
# use); then the same in one interleaved run, whose ratios to /bin/true hold
# on a machine busy with other work; then, in process, the spawn benchmark,
# the command table that every run builds, and the registry's start-up
# (lint, flattening, class check, child kinds). Before those, perf stat
# counts each start's CPU time (task-clock) and page faults over 200 runs
# (wall time on a busy machine includes waiting for a core, these do not),
# beside qo-core version, the whole program that qo hands its other commands
# to, and then a warm qo daemon status beside ssh-add -l; each ratio is
# printed with its target.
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
# perf stat of one command, N runs: "<ms of CPU> <page faults>".
stat_of() {
  local runs=$1
  shift
  # shellcheck disable=SC2086
  perf stat -x, -e task-clock,page-faults -r "$runs" "$@" 2>"$tmp/stat" >/dev/null
  awk -F, '$3 == "task-clock" { ms = $1 } $3 == "page-faults" { pf = $1 }
    END { printf "%.3f %d\n", ms, pf }' "$tmp/stat"
}
echo "perf stat, 200 runs each: CPU time and page faults of one start"
declare -A cpu faults
for cmd in /bin/true "$tmp/empty-with-openssl" 'build/bench/qo version' 'build/bench/qo' \
           'build/bench/qo-core version'; do
  # shellcheck disable=SC2086
  read -r ms pf < <(stat_of 200 $cmd)
  cpu[$cmd]=$ms
  faults[$cmd]=$pf
  printf "  %8.3f ms CPU  %5d page faults  %s\n" "$ms" "$pf" "$cmd"
done
awk -v q="${cpu['build/bench/qo version']}" -v t="${cpu[/bin/true]}" \
    -v pf="${faults['build/bench/qo version']}" 'BEGIN {
  printf "qo version: %.2fx /bin/true in CPU time (target at most 3x), %d page faults (target at most 200)\n", q / t, pf }'

# A warm qo daemon status (answered by the launcher alone) against ssh-add -l
# of a running ssh-agent, in the same run (bench/daemon_status.sh has the
# wall-clock rows).
agent_dir=$(mktemp -d)
mkdir -m 0700 "$tmp/config" "$tmp/dstate" "$tmp/run"
qo_env="XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/dstate XDG_RUNTIME_DIR=$tmp/run"
stop_daemon() {
  # shellcheck disable=SC2086
  env $qo_env build/bench/qo daemon stop >/dev/null 2>&1 || true
  [ -n "${SSH_AGENT_PID:-}" ] && kill "$SSH_AGENT_PID" 2>/dev/null || true
  rm -rf "$tmp" "$agent_dir"
}
trap stop_daemon EXIT
# shellcheck disable=SC2086
env $qo_env build/bench/qo daemon start >/dev/null
eval "$(ssh-agent -a "$agent_dir/agent.sock" -s)" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$agent_dir/key"
SSH_AUTH_SOCK="$agent_dir/agent.sock" ssh-add -q "$agent_dir/key"
echo "perf stat, 300 runs each: a warm qo daemon status and ssh-add -l"
# shellcheck disable=SC2086
read -r agent_ms agent_pf < <(stat_of 300 env SSH_AUTH_SOCK="$agent_dir/agent.sock" ssh-add -l)
# shellcheck disable=SC2086
read -r status_ms status_pf < <(stat_of 300 env $qo_env build/bench/qo daemon status)
# shellcheck disable=SC2086
read -r core_ms core_pf < <(stat_of 300 env $qo_env build/bench/qo-core daemon status)
printf "  %8.3f ms CPU  %5d page faults  %s\n" "$agent_ms" "$agent_pf" "ssh-add -l" \
  "$status_ms" "$status_pf" "qo daemon status" "$core_ms" "$core_pf" "qo-core daemon status"
awk -v q="$status_ms" -v a="$agent_ms" -v c="$core_ms" 'BEGIN {
  printf "qo daemon status: %.2fx ssh-add -l in CPU time (target at most 0.6x); qo-core daemon status %.2fx\n", q / a, c / a }'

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
for program in qo qo-core; do
  if ldd "build/bench-release/$program" | grep -Eq 'libplist|libpugixml|libprotobuf'; then
    echo "startup: build/bench-release/$program links libplist, libpugixml or libprotobuf at start" >&2
    exit 1
  fi
done
