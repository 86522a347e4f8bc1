#!/usr/bin/env bash
# qo vault key sign and qo vault totp code of records the local fake
# releases at once, beside the local tools that do the same work: 100
# interleaved rounds (bench/interleaved.c) of `openssl pkeyutl -sign
# -rawin` with a local Ed25519 key, `qo vault key sign` of an Ed25519
# record (the same 1 KiB file), `oathtool --totp`, `qo vault totp code` of
# a record of the same seed, and a warm `qo daemon status`. Then, for one
# more run of each qo command, where the time goes: the fake's calls with
# their offsets from the start, the qo process's user+sys CPU and the
# daemon's CPU. Targets: key sign at most 10x openssl, totp code at most
# 35x oathtool.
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
[ -e "$schema" ] || schema="${QO_BENCH_SCHEMA:-$schema}"
for f in "$build/qo-develop" "$schema"; do
  [ -e "$f" ] || { echo "key_sign.sh: $f is missing: build first" >&2; exit 1; }
done
rounds="${QO_BENCH_ROUNDS:-100}"
seed=JBSWY3DPEHPK3PXP
vault=7HdeF3kQm9WxLp2Z

tmp="$(mktemp -d /tmp/qo-keysign-XXXXXX)"
chmod 755 "$tmp"
mkdir -m 700 "$tmp/home" "$tmp/run" "$tmp/state"
cp "$build/qo-develop" "$tmp/qo"
# The launcher runs its commands in its core program beside it, where a
# build without the launcher has none.
if [ -e "$build/qo-develop-core" ]; then cp "$build/qo-develop-core" "$tmp/"; fi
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
control="$(field control_url)"
cp "$(field ca_file)" "$tmp/ca.pem"
chmod 644 "$tmp/ca.pem"
run_qo config set server.env local >/dev/null
run_qo config set server.url "$(field url)" >/dev/null
run_qo config set server.ca_file "$tmp/ca.pem" >/dev/null
run_qo auth login --device-code >/dev/null 2>&1
run_qo vault key create "$vault/open/bench-key" >/dev/null
curl -sf -X POST -H 'Content-Type: application/json' \
  -d "{\"path\":\"$vault/open/bench-otp\",\"kind\":\"totp\",\"value\":{\"seed_base32\":\"$seed\"}}" \
  "$control/records" >/dev/null

head -c 1024 /dev/urandom >"$tmp/msg"
chmod 644 "$tmp/msg"
openssl genpkey -algorithm ed25519 -out "$tmp/key.pem" 2>/dev/null
cc -O2 "$root/bench/interleaved.c" -o "$tmp/interleaved"
run_qo daemon status >/dev/null

echo "== $rounds interleaved rounds: median wall time, and the median ratio to the reference"
"$tmp/interleaved" "$rounds" \
  openssl pkeyutl -sign -rawin -inkey "$tmp/key.pem" -in "$tmp/msg" -out /dev/null -- \
  @1 "${qo_cmd[@]}" vault key sign "$vault/open/bench-key" "$tmp/msg" -- \
  oathtool --totp -b "$seed" -- \
  @3 "${qo_cmd[@]}" vault totp code "$vault/open/bench-otp" -- \
  @1 "${qo_cmd[@]}" daemon status | tee "$tmp/interleaved.txt"

python3 - "$tmp/interleaved.txt" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1])]
sign = float(rows[1][2].rstrip("x"))
totp = float(rows[3][2].rstrip("x"))
print(f"key sign / openssl pkeyutl -sign  {sign:6.2f}x (target at most 10x)")
print(f"totp code / oathtool --totp       {totp:6.2f}x (target at most 35x)")
PY

daemon_pid="$(run_qo daemon start 2>/dev/null | sed -n 's/.*(pid \([0-9]*\)).*/\1/p')"
echo "== where the time goes (one more run of each; daemon pid ${daemon_pid:-unknown})"
python3 - "$control" "${daemon_pid:-0}" "$tmp/msg" "$vault" "${qo_cmd[@]}" <<'PY'
import datetime, json, os, resource, subprocess, sys, time, urllib.request

control, daemon_pid, msg, vault, qo = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
ticks = os.sysconf("SC_CLK_TCK")

def daemon_cpu():
    try:
        fields = open(f"/proc/{daemon_pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / ticks
    except OSError:
        return float("nan")

def calls():
    return json.load(urllib.request.urlopen(control + "/calls"))

for name, args in (("key sign", ["vault", "key", "sign", f"{vault}/open/bench-key", msg]),
                   ("totp code", ["vault", "totp", "code", f"{vault}/open/bench-otp"])):
    seen = len(calls())
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    d_before = daemon_cpu()
    start_wall = datetime.datetime.now(datetime.timezone.utc)
    start = time.perf_counter()
    r = subprocess.run(qo + args, capture_output=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    d_after = daemon_cpu()
    assert r.returncode == 0, r.stderr
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    print(f"{name}: wall {1e3 * wall:.1f} ms, qo user+sys {1e3 * cpu:.1f} ms, "
          f"daemon CPU {1e3 * (d_after - d_before):.1f} ms")
    for c in calls()[seen:]:
        at = datetime.datetime.fromisoformat(c["time"].replace("Z", "+00:00"))
        print(f"  +{(at - start_wall).total_seconds() * 1e3:7.1f} ms  {c.get('path', '')}")
PY
