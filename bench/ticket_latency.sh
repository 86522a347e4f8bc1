#!/usr/bin/env bash
# From an approver's approval to the released value printed by a waiting
# `qo vault ticket watch`, against the local fake with its long polls held
# 20 s (as the service holds them), 20 rounds; p50 and p95 beside a warm
# `qo daemon status` of the same run. The target: p95 within 5x of it.
#
# QO_BENCH_BUILD=<build tree with qo-develop> uses a tree that is built
# already; otherwise the bench build is made (it makes qo-develop too).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ -n "${QO_BENCH_BUILD:-}" ]; then
  build="$QO_BENCH_BUILD"
else
  "$root/scripts/setup" >&2
  "$root/scripts/build" bench
  build="$root/build/bench"
fi
schema="$build/proto/qo_schema.binpb"
for f in "$build/qo-develop" "$schema"; do
  [ -e "$f" ] || { echo "ticket_latency.sh: $f is missing: build first" >&2; exit 1; }
done

tmp="$(mktemp -d /tmp/qo-latency-XXXXXX)"
chmod 755 "$tmp"
mkdir -m 700 "$tmp/home" "$tmp/run" "$tmp/state"
cp "$build/qo-develop" "$tmp/qo"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$tmp/home" "$tmp/run" "$tmp/state"
  as_user=(setpriv --reuid 65534 --regid 65534 --clear-groups)
fi
fake_pid=""
cleanup() {
  set +e
  run_qo daemon stop >/dev/null 2>&1
  if [ -n "$fake_pid" ]; then kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
qo_cmd=("${as_user[@]}" env -i PATH=/usr/bin:/bin HOME="$tmp/home" USER=bench
        XDG_RUNTIME_DIR="$tmp/run" QO_STATE_DIR="$tmp/state" "$tmp/qo")
run_qo() { "${qo_cmd[@]}" "$@"; }

coproc FAKE { exec node "$root/tests/fakeservice/main.mjs" --descriptors "$schema" \
  --approve-sign-ins 2>"$tmp/fake.log"; }
fake_pid=$FAKE_PID
read -r -t 60 line <&"${FAKE[0]}" || { echo "the fake did not start" >&2; exit 1; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$line" "$1"; }
cp "$(field ca_file)" "$tmp/ca.pem"
chmod 644 "$tmp/ca.pem"
run_qo config set server.env local >/dev/null
run_qo config set server.url "$(field url)" >/dev/null
run_qo config set server.ca_file "$tmp/ca.pem" >/dev/null
run_qo auth login --device-code >/dev/null 2>&1
curl -sf -X POST -H 'Content-Type: application/json' -d '{"hold_ms":20000}' \
  "$(field control_url)/poll" >/dev/null

python3 - "$(field control_url)" "${qo_cmd[@]}" <<'PY'
import json, statistics, subprocess, sys, time, urllib.request

control, qo = sys.argv[1], sys.argv[2:]
vault = "7HdeF3kQm9WxLp2Z"

def call(method, path, body=None):
    req = urllib.request.Request(control + path, method=method,
                                 data=json.dumps(body or {}).encode() if method == "POST" else None,
                                 headers={"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(req))

def qo_run(*args):
    return subprocess.run(qo + list(args), capture_output=True, text=True)

def percentiles(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2], xs[min(len(xs) - 1, int(round(0.95 * (len(xs) - 1))))]

rounds = []
for _ in range(20):
    r = qo_run("vault", "secret", "get", f"{vault}/demo/db", "--no-wait")
    assert r.returncode == 75, r.stderr
    ticket = r.stdout.strip()
    watch = subprocess.Popen(qo + ["vault", "ticket", "watch", "--", ticket],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The daemon holds its long poll, and the watch waits on the daemon.
    while call("GET", f"/tickets/{ticket}")["open_long_polls"] < 1:
        time.sleep(0.01)
    time.sleep(0.3)
    start = time.perf_counter()
    call("POST", f"/tickets/{ticket}/approve")
    first = watch.stdout.readline()
    rounds.append(time.perf_counter() - start)
    watch.wait()
    assert watch.returncode == 0 and first.startswith("{"), watch.stderr.read()
    assert call("GET", f"/tickets/{ticket}")["held_at_end"]

status = []
qo_run("daemon", "status")
for _ in range(20):
    start = time.perf_counter()
    assert qo_run("daemon", "status").returncode == 0
    status.append(time.perf_counter() - start)

p50, p95 = percentiles(rounds)
s50, s95 = percentiles(status)
print(f"approval to value (20 rounds)  p50 {1e3 * p50:7.1f} ms  p95 {1e3 * p95:7.1f} ms")
print(f"warm qo daemon status          p50 {1e3 * s50:7.1f} ms  p95 {1e3 * s95:7.1f} ms")
print(f"p95 / status p95               {p95 / s95:7.2f}x (target at most 5x)")
PY
