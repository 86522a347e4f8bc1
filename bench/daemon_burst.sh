#!/usr/bin/env bash
# A burst of the owner's own commands against one running daemon, as a CI
# job that starts many qo processes at once makes it: N concurrent
# `qo daemon status` (default 500) with the optimised build; every one must
# exit 0 and report the running daemon. Prints the counts and the wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-500}
scripts/setup >/dev/null
scripts/build bench
qo=$PWD/build/bench/qo
tmp=$(mktemp -d)
mkdir -m 0700 "$tmp/config" "$tmp/state" "$tmp/run" "$tmp/out"
export XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run
cleanup() {
  "$qo" daemon stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
"$qo" daemon start >/dev/null
start=$(date +%s.%N)
pids=()
for ((i = 0; i < n; i++)); do
  ( "$qo" daemon status >"$tmp/out/$i.out" 2>"$tmp/out/$i.err"
    echo $? >"$tmp/out/$i.rc" ) &
  pids+=($!)
done
wait "${pids[@]}"
end=$(date +%s.%N)
ok=$(grep -lx 0 "$tmp"/out/*.rc | wc -l)
running=$(grep -l "The daemon is running" "$tmp"/out/*.out | wc -l)
echo "$n concurrent qo daemon status: $ok exited 0, $running reported the daemon," \
  "in $(python3 -c "print(f'{$end - $start:.2f}')") s"
cat "$tmp"/out/*.err | sort | uniq -c | sed 's/^/stderr: /' | head -5
[ "$ok" = "$n" ] && [ "$running" = "$n" ]
