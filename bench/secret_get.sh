#!/usr/bin/env bash
# The main road's latency: an at-once `qo vault secret get <V>/open/plain`
# with a warm daemon, timed by hyperfine beside `qo version` (the process
# start) and a warm `qo daemon status` (start and one hop to the daemon) in
# one run, and set beside a Node peer (bench/secret_get.mjs) that makes the
# same three calls over one kept HTTP/2 connection and does the same device
# work in JavaScript. Prints both medians, the ratio (target: qo at most
# 1.0x the peer) and where qo's time goes: the start, the daemon hop, each
# call (the peer's time of it), the device's release work (in process,
# bench/recipient_bench.cc) and what is left. The fake's auth check is off so
# that both sides make the same calls.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
scripts/build bench
runs=${QO_BENCH_RUNS:-30}
. bench/fake.sh

sign_in
ctl /auth '{"check": false}'
qo vault secret get "$V/open/plain" >/dev/null  # the daemon is warm

before=$(calls | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
qo vault secret get "$V/open/plain" >/dev/null
calls | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)['"$before"':]))' >"$tmp/get.calls"

hyperfine -N --warmup 3 --runs "$runs" --export-json "$tmp/qo.json" \
  "env $qo_env build/bench/qo-develop version" \
  "env $qo_env build/bench/qo-develop daemon status" \
  "env $qo_env build/bench/qo-develop vault secret get $V/open/plain" >/dev/null
build/bench/bench/qo_recipient_bench --benchmark_filter=BM_PerRequest \
  --benchmark_min_time=1 --benchmark_format=json >"$tmp/recipient.json"
(cd tests/fakeservice && node --input-type=module - "$OLDPWD/build/bench/proto/qo_schema.binpb" \
   "$url" "$ca" "$tmp/get.calls" "$runs" <"$OLDPWD/bench/secret_get.mjs") >"$tmp/peer.json"

python3 - "$tmp" <<'PY'
import json, sys
d = sys.argv[1]
r = [x["median"] * 1000 for x in json.load(open(f"{d}/qo.json"))["results"]]
start, status, get = r
peer = json.load(open(f"{d}/peer.json"))
recipient = [b["real_time"] for b in json.load(open(f"{d}/recipient.json"))["benchmarks"]
             if b["name"] == "BM_PerRequest"][0] / 1000
ours = [c["path"].rsplit("/", 1)[-1] for c in json.load(open(f"{d}/get.calls"))]
print(f"qo vault secret get: {get:.1f} ms median; peer {peer['median_ms']:.1f} ms; "
      f"ratio {get / peer['median_ms']:.2f}x (target 1.0x)")
print(f"  qo calls:   {', '.join(ours)}")
print(f"  peer calls: {', '.join(peer['calls'])}")
print("Where qo's time goes (medians, ms):")
rows = [("process start (qo version)", start), ("the daemon hop (daemon status - version)", status - start)]
calls = sum(peer["steps"].get(c, 0) for c in peer["calls"])
for c in peer["calls"]:
    rows.append((f"{c} (the peer's time of it)", peer["steps"].get(c, 0)))
rows.append(("release work on the device (in process)", recipient))
rows.append(("the rest", get - status - calls - recipient))
for label, ms in rows:
    print(f"  {label:44}{ms:8.2f}")
print("The peer's own steps (ms): " +
      ", ".join(f"{k} {v:.2f}" for k, v in peer["steps"].items()))
PY
