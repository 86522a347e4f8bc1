#!/usr/bin/env bash
# Enclave image work on a 512 MiB image (built by tests/e2e/tools/eif_tool.py,
# read from the page cache), each under /usr/bin/time in one run:
#   Parse from the file   beside  sha384sum twice + python's zlib.crc32
#                         and     openssl dgst -sha384 twice + that CRC
#   the signing work      (read, parse, attach as pieces, parse again)
# with the peak RSS of each, that of the same binary doing nothing, and the
# ratios. Targets: Parse at most 1.2x each peer, its peak RSS within 8 MiB of
# the idle run; the signing work's peak RSS at most the image + 64 MiB.
# BENCH_BIN names another qo_eif_bench (default: the bench tree's).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BENCH_BIN:-}" ]; then
  scripts/build bench
  BENCH_BIN=build/bench/bench/qo_eif_bench
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
size_mib=${EIF_MIB:-512}
head -c $((size_mib / 4 << 20)) /dev/urandom >"$dir/K"
printf console=ttyS0 >"$dir/C"
head -c $((size_mib / 2 << 20)) /dev/urandom >"$dir/R1"
head -c $((size_mib / 4 << 20)) /dev/urandom >"$dir/R2"
/usr/bin/python3 tests/e2e/tools/eif_tool.py build "$dir/image.eif" \
  Kernel="$dir/K" Cmdline="$dir/C" Ramdisk="$dir/R1" Ramdisk="$dir/R2"
rm -f "$dir/K" "$dir/R1" "$dir/R2"
image="$dir/image.eif"
cat "$image" >/dev/null

crc='import sys,zlib
c=0
f=open(sys.argv[1],"rb")
while True:
  b=f.read(1<<20)
  if not b: break
  c=zlib.crc32(b,c)
print(c)'
# "<seconds> <KB>" of one command.
measure() {
  /usr/bin/time -f '%e %M' -o "$dir/t" "$@" >/dev/null
  cat "$dir/t"
}
seconds_of() { echo "$1" | awk '{print $1}'; }
kb_of() { echo "$1" | awk '{print $2}'; }
sum3() { python3 -c 'import sys; print(f"{sum(map(float,sys.argv[1:])):.2f}")' "$@"; }

idle=$(measure "$BENCH_BIN" idle)
parse=$(measure "$BENCH_BIN" parse "$image")
sign=$(measure "$BENCH_BIN" sign "$image")
sha1=$(measure sha384sum "$image"); sha2=$(measure sha384sum "$image")
ossl1=$(measure openssl dgst -sha384 "$image"); ossl2=$(measure openssl dgst -sha384 "$image")
crc32=$(measure /usr/bin/python3 -c "$crc" "$image")

peer_sha=$(sum3 "$(seconds_of "$sha1")" "$(seconds_of "$sha2")" "$(seconds_of "$crc32")")
peer_ossl=$(sum3 "$(seconds_of "$ossl1")" "$(seconds_of "$ossl2")" "$(seconds_of "$crc32")")
python3 - "$size_mib" "$idle" "$parse" "$sign" "$peer_sha" "$peer_ossl" <<'PY'
import sys
mib = int(sys.argv[1])
idle_kb = int(sys.argv[2].split()[1])
p_s, p_kb = float(sys.argv[3].split()[0]), int(sys.argv[3].split()[1])
s_s, s_kb = float(sys.argv[4].split()[0]), int(sys.argv[4].split()[1])
sha, ossl = float(sys.argv[5]), float(sys.argv[6])
print(f"image                              {mib} MiB")
print(f"Parse                              {p_s:6.2f} s  {p_kb / 1024:7.1f} MiB peak")
print(f"idle binary                                  {idle_kb / 1024:7.1f} MiB peak")
print(f"sha384sum x2 + zlib.crc32          {sha:6.2f} s  ratio {p_s / sha:.2f} (target <= 1.2)")
print(f"openssl dgst -sha384 x2 + crc32    {ossl:6.2f} s  ratio {p_s / ossl:.2f} (target <= 1.2)")
print(f"Parse RSS over idle                {(p_kb - idle_kb) / 1024:7.1f} MiB (target <= 8)")
print(f"signing work                       {s_s:6.2f} s  {s_kb / 1024:7.1f} MiB peak"
      f" (target <= {mib + 64})")
PY
