#!/usr/bin/env bash
# One confidential release's cost on the device, qo (bench/recipient_bench.cc)
# beside the same operations in @noble (tests/interop/recipient_bench.mjs):
# the one-use key set, the recipient device's signatures, the opening of the
# sealed value, and the three together; the target is qo at most 0.5x.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT
build/bench/bench/qo_recipient_bench --benchmark_min_time=2 --benchmark_format=json >"$out"
noble=$(node tests/interop/recipient_bench.mjs 2)
python3 - "$out" "$noble" <<'PY'
import json, sys
qo = {b["name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]}
noble = json.loads(sys.argv[2])
rows = [("one-use keys", "BM_RecipientNew", "keygen"),
        ("recipient device signed", "BM_SignRecipientDevice", "sign"),
        ("sealed value opened", "BM_OpenSealedResult", "open"),
        ("per request", "BM_PerRequest", "per_request")]
print(f"{'':26}{'qo us':>10}{'noble us':>10}{'ratio':>8}")
for label, q, n in rows:
    print(f"{label:26}{qo[q]:10.0f}{noble[n]:10.0f}{qo[q] / noble[n]:8.2f}")
PY
