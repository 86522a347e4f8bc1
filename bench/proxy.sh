#!/usr/bin/env bash
# Warm proxied ListOrganizations calls: curl through the daemon's socket
# (the daemon forwards them to the local fake with the signed-in account's
# service token and DPoP proof) side by side with the same call sent by curl
# straight to the fake. 200 timed calls of each after 20 warm-ups; curl's
# own time_total, so process starts do not count. Prints p50 and p95 of
# each and the ratio of the proxied p50 to the direct one (target: 2x or
# less). The direct calls need the fake's auth check off; the proxied calls
# are timed with it on (as in use) and off (the same work at the fake). A
# curl per call pays a TLS handshake per direct call, which the daemon's
# kept connection does not; the last two rows send every call from one curl
# on one kept connection, the fairer pair.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup >/dev/null
scripts/build bench
runs=${QO_BENCH_RUNS:-200}
warm=20
. bench/fake.sh
ctl() { curl -sS -o /dev/null -X POST --data-binary "$2" "$control$1"; }

ctl /auth/device '{"interval": 1}'
qo config set server.url "$url" >/dev/null
qo config set server.ca_file "$ca" >/dev/null
qo auth login --device-code --env local >/dev/null 2>&1

path=/quellora.orgsvc.v1.OrgService/ListOrganizations
sock=$tmp/run/qo/qo.sock
proxied() {
  curl -sS -o /dev/null -w '%{time_total}\n' --unix-socket "$sock" \
    -H 'Content-Type: application/proto' -H 'QO-Env: local' \
    --data-binary '' "http://qo-daemon$path"
}
direct() {
  curl -sS -o /dev/null -w '%{time_total}\n' --cacert "$ca" \
    -H 'Content-Type: application/proto' --data-binary '' "$url$path"
}
# Times `runs` calls of $1 after the warm-ups into $2.
timed() {
  for _ in $(seq $warm); do "$1" >/dev/null; done
  for _ in $(seq "$runs"); do "$1"; done >"$2"
}
# The same calls from one curl on one kept connection: no TLS handshake per
# call on the direct side.
kept() {
  local urls=()
  for _ in $(seq $((warm + runs))); do urls+=(-o /dev/null "$2$path"); done
  curl -sS -w '%{time_total}\n' "${@:3}" \
    -H 'Content-Type: application/proto' -H 'QO-Env: local' --data-binary '' \
    "${urls[@]}" | tail -n "$runs" >"$1"
}
timed proxied "$tmp/proxied-checked"
ctl /auth '{"check": false}'
timed proxied "$tmp/proxied"
timed direct "$tmp/direct"
kept "$tmp/proxied-kept" http://qo-daemon --unix-socket "$sock"
kept "$tmp/direct-kept" "$url" --cacert "$ca"

python3 - "$tmp" <<'PY'
import statistics, sys
d = sys.argv[1]
def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, round(p / 100 * (len(xs) - 1)))]
rows = {}
for name in ("proxied-checked", "proxied", "direct", "proxied-kept", "direct-kept"):
    xs = [float(line) * 1000 for line in open(f"{d}/{name}")]
    rows[name] = (pct(xs, 50), pct(xs, 95), len(xs))
labels = {"proxied-checked": "proxied, fake checks auth",
          "proxied": "proxied, auth check off",
          "direct": "direct to the fake, check off",
          "proxied-kept": "proxied, one curl connection",
          "direct-kept": "direct, one curl connection"}
print(f"{'':32} {'p50 ms':>8} {'p95 ms':>8} {'calls':>6}")
for name, (p50, p95, n) in rows.items():
    print(f"{labels[name]:32} {p50:8.2f} {p95:8.2f} {n:6d}")
print(f"proxied p50 / direct p50: {rows['proxied'][0] / rows['direct'][0]:.2f}x "
      f"(with the fake's check: {rows['proxied-checked'][0] / rows['direct'][0]:.2f}x; "
      f"one connection each: {rows['proxied-kept'][0] / rows['direct-kept'][0]:.2f}x)")
PY
