#!/usr/bin/env bash
# qo token of an OIDC app at V/open/oidc beside qo vault secret get of
# V/open/plain, both released at once by a warm daemon, in one interleaved
# run (bench/interleaved.c, 300 rounds): both medians, the median per-round
# ratio and each one's calls from the fake's log. The target: qo token at
# most 1.2x (the same road plus one GetRecord). The fake's auth check is off
# so that the two commands differ only in their own calls.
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
ctl /auth '{"check": false}'
# The app: the Generic OIDC catalogue fixture, encoded by protoc.
params=$(protoc --encode=quellora.enclaveservices.connectedapp.v1.ConnectedAppParams -I proto \
  quellora/enclaveservices/connectedapp/v1/connected_app_params.proto \
  <tests/connectedapp/fixtures/generic_oidc.txtpb | base64 -w0)
ctl /records "{\"path\": \"$V/open/oidc\", \"kind\": \"connected-app\", \"params_b64\": \"$params\"}"
qo vault secret get "$V/open/plain" >/dev/null  # the daemon is warm
qo token "$V/open/oidc" >/dev/null 2>&1

# The calls of one run of each command, from the fake's log.
one_run() {
  local before
  before=$(calls | python3 -c 'import json,sys; print(len(json.load(sys.stdin)))')
  qo "$@" >/dev/null 2>&1
  calls | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)['"$before"':]))'
}
one_run vault secret get "$V/open/plain" >"$tmp/get.calls"
one_run token "$V/open/oidc" >"$tmp/token.calls"

cc -O2 bench/interleaved.c -o "$tmp/interleaved"
echo "Interleaved, $rounds rounds: median time, and median ratio to qo vault secret get in the same round (target: qo token at most 1.2x)"
"$tmp/interleaved" "$rounds" env $qo_env build/bench/qo-develop vault secret get "$V/open/plain" -- \
  env $qo_env build/bench/qo-develop token "$V/open/oidc"
python3 - "$tmp" <<'PY'
import collections, json, sys
d = sys.argv[1]
for label, name in (("qo vault secret get", "get"), ("qo token", "token")):
    paths = [c["path"] for c in json.load(open(f"{d}/{name}.calls"))]
    counts = collections.Counter(p.rsplit("/", 1)[-1] for p in paths)
    print(f"  {label} calls: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
PY
