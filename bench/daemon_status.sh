#!/usr/bin/env bash
# A warm `qo daemon status` against a running daemon, side by side with
# `ssh-add -l` against a running ssh-agent, in one hyperfine run and in one
# interleaved run (bench/interleaved.c: the ratio holds on a busy machine);
# then perf stat's CPU time and page faults of both, of the JSON form and of
# qo-core daemon status (the whole program, which a cold daemon status and
# any answer the launcher cannot read are handed to); then the
# unary calls per second over the daemon's socket (1 and 32 clients).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
scripts/build bench
# The identity's folders in a temporary place (HOME stays: root may only run
# qo with its own).
tmp=$(mktemp -d)
agent_dir=$(mktemp -d)
mkdir -m 0700 "$tmp/config" "$tmp/state" "$tmp/run"
qo_env="XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run"
cleanup() {
  env $qo_env build/bench/qo daemon stop >/dev/null 2>&1 || true
  [ -n "${SSH_AGENT_PID:-}" ] && kill "$SSH_AGENT_PID" 2>/dev/null || true
  rm -rf "$tmp" "$agent_dir"
}
trap cleanup EXIT
env $qo_env build/bench/qo daemon start
eval "$(ssh-agent -a "$agent_dir/agent.sock" -s)" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$agent_dir/key"
ssh-add -q "$agent_dir/key"
hyperfine -N --warmup 50 --runs 300 --export-json "$agent_dir/times.json" \
  --export-markdown /dev/stdout \
  "env SSH_AUTH_SOCK=$agent_dir/agent.sock ssh-add -l" \
  "env $qo_env build/bench/qo daemon status"
python3 - "$agent_dir/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(f"qo daemon status / ssh-add -l: {r[1]['mean'] / r[0]['mean']:.2f}x")
PY
cc -O2 bench/interleaved.c -o "$agent_dir/interleaved"
echo "Interleaved: median time, and median ratio to ssh-add -l in the same round"
"$agent_dir/interleaved" 300 env SSH_AUTH_SOCK="$agent_dir/agent.sock" ssh-add -l -- \
  env $qo_env build/bench/qo daemon status
echo "perf stat, 300 runs each: CPU time and page faults of one run"
for cmd in "env SSH_AUTH_SOCK=$agent_dir/agent.sock ssh-add -l" "env $qo_env build/bench/qo daemon status" \
           "env $qo_env build/bench/qo --output json daemon status" \
           "env $qo_env build/bench/qo-core daemon status"; do
  # shellcheck disable=SC2086
  perf stat -x, -e task-clock,page-faults -r 300 $cmd 2>"$agent_dir/stat" >/dev/null
  awk -F, -v cmd="${cmd##* build/bench/}" '$3 == "task-clock" { ms = $1 } $3 == "page-faults" { pf = $1 }
    END { printf "  %8.3f ms CPU  %5d page faults  %s\n", ms, pf, cmd }' "$agent_dir/stat"
done
build/bench/bench/qo_rpc_bench --benchmark_filter='Unary'
