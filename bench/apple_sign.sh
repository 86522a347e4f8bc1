#!/usr/bin/env bash
# The Mach-O side of qo apple codesign against the outside tools, one run on
# tmpfs with a laid-out universal file of two 100 MiB slices:
#   hashing: Verify of both slices beside sha256sum and openssl dgst -sha256
#   split:   SplitUniversal beside llvm-lipo -thin of each arch
#   join:    JoinUniversal beside llvm-lipo -create
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build bench
llvm=/usr/lib/llvm-14/bin
dir=/dev/shm/qo-apple-bench
rm -rf "$dir"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT
for arch in x86_64 arm64; do
  /usr/bin/python3 tests/applesign/layout_macho.py --synthetic "$arch" \
    --code-size $((100 << 20)) x "$dir/$arch"
done
"$llvm/llvm-lipo" -create "$dir/x86_64" "$dir/arm64" -output "$dir/u"
out=$(mktemp)
trap 'rm -rf "$dir" "$out"' EXIT
QO_APPLE_BENCH_DIR=$dir build/bench/bench/qo_applesign_bench --benchmark_format=json >"$out"
hf=$(mktemp)
hyperfine --warmup 1 --runs 5 --export-json "$hf" \
  "sha256sum $dir/x86_64 $dir/arm64" \
  "openssl dgst -sha256 $dir/x86_64 $dir/arm64" \
  "$llvm/llvm-lipo -thin x86_64 $dir/u -output $dir/t1 && $llvm/llvm-lipo -thin arm64 $dir/u -output $dir/t2" \
  "rm -f $dir/c && $llvm/llvm-lipo -create $dir/x86_64 $dir/arm64 -output $dir/c" >/dev/null
python3 - "$out" "$hf" <<'PY'
import json, sys
qo = {b["name"]: b["real_time"] / 1000 for b in json.load(open(sys.argv[1]))["benchmarks"]}
hf = [r["mean"] for r in json.load(open(sys.argv[2]))["results"]]
sha256sum, dgst, thin, create = hf
rows = [
    ("Verify both slices", qo["BM_VerifyBothSlices"], dgst, "openssl dgst -sha256"),
    ("sha256sum", sha256sum, dgst, "openssl dgst -sha256"),
    ("SplitUniversal", qo["BM_SplitUniversal"], thin, "two llvm-lipo -thin"),
    ("JoinUniversal", qo["BM_JoinUniversal"], create, "llvm-lipo -create"),
]
for name, t, peer, peer_name in rows:
    print(f"{name:20s} {t:7.3f} s   {peer_name:22s} {peer:7.3f} s   ratio {t / peer:5.2f}")
PY
rm -f "$hf"
