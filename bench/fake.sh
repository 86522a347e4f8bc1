# Sourced from the repository's root by the benchmarks that run qo-develop
# (build/bench) against the local fake: a temporary identity ($tmp, $qo_env
# and the function qo), the fake started with sign-ins approved ($url,
# $control, $ca), and a cleanup at exit that stops the daemon and the fake.
tmp=$(mktemp -d)
mkdir -m 0700 "$tmp/config" "$tmp/state" "$tmp/run"
qo_env="XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run"
qo() { env $qo_env build/bench/qo-develop "$@"; }
fake_pid=
cleanup() {
  qo daemon stop >/dev/null 2>&1 || true
  exec 3>&- 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The fake: it serves until its standard input (the fifo) closes.
mkfifo "$tmp/fake.in"
node tests/fakeservice/main.mjs --descriptors build/bench/proto/qo_schema.binpb \
  --dir "$tmp/fake" --approve-sign-ins <"$tmp/fake.in" >"$tmp/fake.out" 2>"$tmp/fake.err" &
fake_pid=$!
exec 3>"$tmp/fake.in"
for _ in $(seq 100); do [ -s "$tmp/fake.out" ] && break; sleep 0.1; done
field() { python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())[sys.argv[2]])' "$tmp/fake.out" "$1"; }
url=$(field url)
control=$(field control_url)
ca=$(field ca_file)

# Controls of the fake, its call log, the seed's vault, and a sign-in of the
# temporary identity by device code in the environment "local".
ctl() { curl -sS -o /dev/null -X POST --data-binary "$2" "$control$1"; }
calls() { curl -sS "$control/calls"; }
V=7HdeF3kQm9WxLp2Z
sign_in() {
  ctl /auth/device '{"interval": 1}'
  qo config set server.url "$url" >/dev/null
  qo config set server.ca_file "$ca" >/dev/null
  qo auth login --device-code --env local >/dev/null 2>&1
  qo config set server.env local >/dev/null
}
