#!/usr/bin/env bash
# qo vault ls of a folder of 1,000 secrets and qo vault shared of 100 shared
# nodes (half below a folder whose labels are hidden), each timed by
# hyperfine with a warm daemon (30 runs), beside the same calls in the same
# order sent by @connectrpc/connect-node over one kept HTTP/2 connection
# (median of 30 passes), in one run. Prints both times, both call lists and
# the ratios (target: each qo command at most 1.5x its peer). The fake's
# auth check is off so that both sides make the same calls.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
scripts/build bench
runs=${QO_BENCH_RUNS:-30}
. bench/fake.sh

# The seed: big/ with 1,000 secrets; 100 nodes shared with the account by
# the org, half of them below cut/.
python3 - "$tmp/seed.json" <<'PY'
import json, sys
seed = json.load(open("tests/fakeservice/seed.json"))
vault = seed["vaults"][0]
vault["tree"].append({"node_id": "n-big", "label": "big", "children": [
    {"node_id": f"b{i}", "label": f"s{i:04d}", "kind": "generic-secret"} for i in range(1000)]})
vault["tree"].append({"node_id": "n-cut", "label": "cut", "cut": True, "children": [
    {"node_id": f"c{i}", "label": f"c{i:02d}", "kind": "generic-secret"} for i in range(50)]})
vault["tree"].append({"node_id": "n-plainshare", "label": "plainshare", "children": [
    {"node_id": f"p{i}", "label": f"p{i:02d}", "kind": "generic-secret"} for i in range(50)]})
seed["orgs"][0]["shared"] = (
    [{"vault_id": vault["vault_id"], "node_id": f"c{i}"} for i in range(50)] +
    [{"vault_id": vault["vault_id"], "node_id": f"p{i}"} for i in range(50)])
json.dump(seed, open(sys.argv[1], "w"))
PY

sign_in
ctl /vault/seed "@$tmp/seed.json"
ctl /auth '{"check": false}'
qo vault ls "$V" >/dev/null  # the daemon is warm

# The calls of one run of each command, from the fake's log.
one_run() {
  local before after
  before=$(calls | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
  qo "$@" >/dev/null
  calls | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)['"$before"':]))'
}
one_run vault ls "$V/big" >"$tmp/ls.calls"
one_run vault shared >"$tmp/shared.calls"

hyperfine -N --warmup 3 --runs "$runs" --export-json "$tmp/qo.json" \
  "env $qo_env build/bench/qo-develop vault ls $V/big" >/dev/null
# One HTTP/2 connection to the fake breaks after about 1,000 calls ("Error
# in the HTTP2 framing layer", curl alone shows it too), and a shared run
# makes 204: the shared runs go in groups of 4 on a freshly warmed daemon.
groups=$(((runs + 3) / 4))
for g in $(seq "$groups"); do
  qo daemon stop >/dev/null 2>&1 || true
  qo vault ls "$V" >/dev/null
  hyperfine -N --warmup 0 --runs 4 --export-json "$tmp/shared$g.json" \
    "env $qo_env build/bench/qo-develop vault shared" >/dev/null
done
python3 - "$tmp" "$groups" <<'PY'
import json, statistics, sys
d, groups = sys.argv[1], int(sys.argv[2])
doc = json.load(open(f"{d}/qo.json"))
times = []
for g in range(1, groups + 1):
    times += json.load(open(f"{d}/shared{g}.json"))["results"][0]["times"]
doc["results"].append({"median": statistics.median(times), "times": times})
json.dump(doc, open(f"{d}/qo.json", "w"))
PY
peer() {
  (cd tests/fakeservice && node --input-type=module - "$OLDPWD/build/bench/proto/qo_schema.binpb" \
     "$url" "$ca" "$1" "$runs" <"$OLDPWD/bench/vault_listing.mjs")
}
peer "$tmp/ls.calls" >"$tmp/ls.peer"
peer "$tmp/shared.calls" >"$tmp/shared.peer"

python3 - "$tmp" <<'PY'
import collections, json, sys
d = sys.argv[1]
qo = json.load(open(f"{d}/qo.json"))["results"]
for i, name in enumerate(("ls", "shared")):
    ours = [c["path"] for c in json.load(open(f"{d}/{name}.calls"))]
    peer = json.loads(open(f"{d}/{name}.peer").read())
    qo_ms = qo[i]["median"] * 1000
    print(f"qo vault {name}: {qo_ms:.1f} ms median; peer {peer['median_ms']:.1f} ms; "
          f"ratio {qo_ms / peer['median_ms']:.2f}x (target 1.5x)")
    for label, paths in (("qo", ours), ("peer", peer["calls"])):
        counts = collections.Counter(p.rsplit("/", 1)[-1] for p in paths)
        print(f"  {label:4} calls: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
PY
