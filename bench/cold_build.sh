#!/usr/bin/env bash
# The cold road of a new user, timed: from a clean clone of this checkout,
# with no compiler cache and the build held to QO_JOBS (default 8) jobs,
#   1. scripts/qo version   (setup, the optimised tree, qo and qo-develop)
#   2. scripts/demo         (after it: should build nothing new)
#   3. .ci/run              (each of its stages, as its own lines print them)
# Each gets its wall time and CPU time (user + system, children included);
# then, from each tree's ninja log, where the build's time went: the
# generated schema, the project's own sources, and the links.
#   bench/cold_build.sh [clone folder]
# Not run by CI: a full cold run takes tens of minutes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
clone=${1:-$(mktemp -d /tmp/qo-cold-XXXXXX)}
export CCACHE_DISABLE=1
export QO_JOBS=${QO_JOBS:-8}
rm -rf "$clone"
git clone -q "$root" "$clone"
# The end-to-end tests run qo as another account, which must reach the tree.
chmod 755 "$clone"
# The tests read the shared vectors beside the checkout.
[ -e "$clone/../shared" ] || ln -s "$root/../shared" "$clone/../shared"
cd "$clone"
timed() {
  local name=$1
  shift
  local file=${name//[\/.]/_}
  local log=$clone/cold_$file.log
  local t0=$SECONDS
  /usr/bin/time -f "%U %S" -o "$clone/cold_$file.time" "$@" >"$log" 2>&1 || {
    echo "cold_build: $name failed; its log is $log" >&2
    return 1
  }
  read -r user sys <"$clone/cold_$file.time"
  printf '%-18s wall %5d s   cpu %7.0f s\n' "$name" $((SECONDS - t0)) \
    "$(awk -v a="$user" -v b="$sys" 'BEGIN { print a + b }')"
}

echo "cold build of $(git -C "$clone" rev-parse --short HEAD), $QO_JOBS jobs, $(nproc) cores"
timed "scripts/qo" scripts/qo version
timed "scripts/demo" scripts/demo
timed ".ci/run" env CI=true QO_FUZZ_SECONDS="${QO_FUZZ_SECONDS:-20}" bash .ci/run
grep -h '^test: .* took' "$clone/cold__ci_run.log" | sed 's/^/  /'

# Where each tree's build time went, by ninja's log (the sum of the steps'
# durations: about their CPU time).
for tree in build/*/; do
  [ -f "$tree/.ninja_log" ] || continue
  awk -v tree="$tree" 'NR > 1 {
      d = ($2 - $1) / 1000; out = $4
      if (out ~ /^proto\//) schema += d
      else if (out ~ /\.o$/) own += d
      else link += d
    }
    END { printf "%-16s schema %6.0f s   own sources %6.0f s   links and the rest %6.0f s\n",
          tree, schema, own, link }' "$tree/.ninja_log"
done
