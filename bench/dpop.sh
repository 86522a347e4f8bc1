#!/usr/bin/env bash
# DPoP proofs per second (one thread, software key) side by side with
# `openssl speed -seconds 5 ecdsap256` signs per second, and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
build/bench/bench/qo_dpop_bench --benchmark_format=json >"$out"
proofs=$(python3 -c 'import json,sys
d=json.load(open(sys.argv[1]))
print(next(b["proofs/s"] for b in d["benchmarks"] if b["name"].startswith("QoProof")))' "$out")
signs=$(openssl speed -seconds 5 -mr ecdsap256 2>/dev/null |
  awk -F: '/^\+F4:/ {print $4}')
python3 - "$proofs" "$signs" <<'PY'
import sys
proofs, signs = float(sys.argv[1]), float(sys.argv[2])
print(f"qo DPoP proofs/s     {proofs:10.0f}")
print(f"openssl ecdsap256/s  {signs:10.0f}")
print(f"ratio                {proofs / signs:10.2f}")
PY
