#!/usr/bin/env bash
# A warm `qo trust status` (qo-develop against the local fake) for an account
# in five orgs, each verifying this device by a bundle of 16 steps, timed by
# hyperfine; in the same run the fake's JavaScript checks (@noble) verify the
# same five bundles, each once a pass (median of warm passes, and the first).
# Prints both and the ratio. Target: the whole command, its service calls
# included, takes less time than the JavaScript checks alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
scripts/build bench
runs=${QO_BENCH_RUNS:-30}
. bench/fake.sh
ctl() { curl -sS --fail -X POST --data-binary "$2" "$control$1"; }

ctl /auth/device '{"interval": 1}' >/dev/null
ctl /auth/user '{"sub": "usr_alice", "email": "alice@example.com", "user_qor": "qor:test:user:alice"}' >/dev/null
python3 - >"$tmp/orgs.json" <<'PY'
import json
members = [{"user_id": "qor:test:user:alice", "email": "alice@example.com"},
           {"user_id": "qor:test:user:bob", "email": "bob@example.com"}]
print(json.dumps({"orgs": [{"id": f"qor:test:org:org{i}", "name": f"Org {i}", "members": members}
                           for i in range(1, 6)]}))
PY
ctl /orgtrust/orgs "@$tmp/orgs.json" >"$tmp/made.json"
qo config set server.url "$url" >/dev/null
qo config set server.ca_file "$ca" >/dev/null
qo config set server.env local >/dev/null
# The sign-in registers this device in every org.
qo auth login --device-code --software-key >/dev/null 2>&1

# Each org's bundle for the device: 15 devices of bob's between it and the
# org trust key.
for i in 1 2 3 4 5; do
  ctl /orgtrust/bundle "{\"org\": \"qor:test:org:org$i\", \"kind\": \"steps:16\"}" >"$tmp/bundle$i.json"
done
python3 - "$tmp" >"$tmp/bundles.json" <<'PY'
import json, sys
d = sys.argv[1]
orgs = {o["id"]: o for o in json.load(open(f"{d}/made.json"))["orgs"]}
out = []
for i in range(1, 6):
    b = json.load(open(f"{d}/bundle{i}.json"))
    assert b["steps"] == 16, b
    out.append({"anchor_b64": orgs[f"qor:test:org:org{i}"]["anchor_b64"], "bundle_b64": b["bundle_b64"],
                "sum": b["device"]})
print(json.dumps(out))
PY

# The first status accepts the five bundles (and pins the anchors); the
# timed ones find them stored and check them again, as every status does.
qo trust status >"$tmp/status.txt"
verified=$(grep -c '  This device   Verified by ' "$tmp/status.txt" || true)
if [ "$verified" != 5 ]; then
  echo "trust_status.sh: the device is verified in $verified of 5 orgs:" >&2
  cat "$tmp/status.txt" >&2
  exit 1
fi
hyperfine -N --warmup 3 --runs "$runs" --export-json "$tmp/times.json" \
  --export-markdown /dev/stdout "env $qo_env build/bench/qo-develop trust status"
root=$PWD
(cd tests/fakeservice &&
  node --input-type=module - "$root/build/bench/proto/qo_schema.binpb" "$tmp/bundles.json" 20 \
    <"$root/bench/trust_bundles.mjs") >"$tmp/js.json"
python3 - "$tmp/times.json" "$tmp/js.json" <<'PY'
import json, sys
qo = json.load(open(sys.argv[1]))["results"][0]
js = json.loads(open(sys.argv[2]).read())
qo_ms = qo["mean"] * 1000
print(f"qo trust status, 5 orgs x 16 steps, warm: mean {qo_ms:.1f} ms "
      f"(median {qo['median'] * 1000:.1f} ms, {len(qo['times'])} runs)")
print(f"JavaScript verifying the 5 bundles once each: median {js['median_ms']:.1f} ms "
      f"(first pass {js['first_ms']:.1f} ms)")
print(f"qo trust status / JavaScript checks: {qo_ms / js['median_ms']:.2f}x (target: below 1)")
PY
