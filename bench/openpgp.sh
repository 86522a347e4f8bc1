#!/usr/bin/env bash
# The kit's OpenPGP work beside gpg's, in one run (bench/openpgp_bench.cc):
# DecryptMessageBody of gpg's messages of a 100 MB file (uncompressed and
# zlib) beside gpg --override-session-key -d; EncryptToKey beside
# gpg -z 0 -a -e (and -z 0 -e); InspectTransferableKey of a key with 1,000
# certifications by another key beside gpg --show-keys. Median times by hyperfine,
# peak memory by /usr/bin/time -f %M; the targets are qo at most 1.0x gpg.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build bench
bin=build/bench/bench/qo_openpgp_bench
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/gnupg" --kill all 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/gnupg"
gpg=(gpg --batch --no-tty --quiet --trust-model always --homedir "$work/gnupg")
"${gpg[@]}" --passphrase '' --quick-gen-key 'Bench <bench@example.com>' ed25519 sign,cert never
fpr=$("${gpg[@]}" --with-colons --list-keys | awk -F: '/^fpr/ {print $10; exit}')
"${gpg[@]}" --passphrase '' --quick-add-key "$fpr" cv25519 encr never
sub=$("${gpg[@]}" --with-colons --with-subkey-fingerprints --list-keys | awk -F: '/^fpr/ {f=$10} END {print f}')
"${gpg[@]}" --armor --export "$fpr" >"$work/key.asc"
head -c 100000000 /dev/urandom >"$work/big"

for form in uncompressed zlib; do
  z=0; [ "$form" = zlib ] && z=6
  "${gpg[@]}" -z "$z" --compress-algo zlib -r "$sub!" -o "$work/$form.gpg" -e "$work/big"
  sk=$("${gpg[@]}" --show-session-key -o /dev/null -d "$work/$form.gpg" 2>&1 |
       sed -n "s/.*session key: '\([^']*\)'.*/\1/p")
  echo "== DecryptMessageBody, $form"
  hyperfine -N -w 1 -r 5 --export-json "$work/d-$form.json" \
    -n qo "$bin decrypt $work/$form.gpg $sk" \
    -n gpg "gpg --batch --no-tty --quiet --homedir $work/gnupg --override-session-key $sk -o /dev/null -d $work/$form.gpg" \
    >/dev/null
  python3 - "$work/d-$form.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"  qo {r['qo']:.3f} s  gpg {r['gpg']:.3f} s  ratio {r['qo'] / r['gpg']:.2f}")
PY
  printf '  peak RSS KiB: qo %s  gpg %s\n' \
    "$(/usr/bin/time -f %M "$bin" decrypt "$work/$form.gpg" "$sk" 2>&1 >/dev/null | tail -1)" \
    "$(/usr/bin/time -f %M "${gpg[@]}" --override-session-key "$sk" -o /dev/null -d "$work/$form.gpg" 2>&1 | tail -1)"
done

echo "== EncryptToKey"
hyperfine -N -w 1 -r 5 --export-json "$work/e.json" \
  -n qo "$bin encrypt $work/key.asc $work/big" \
  -n "gpg -z 0 -a -e" "gpg --batch --no-tty --quiet --trust-model always --homedir $work/gnupg -z 0 -a -r $sub! -o /dev/null -e $work/big" \
  -n "gpg -z 0 -e" "gpg --batch --no-tty --quiet --trust-model always --homedir $work/gnupg -z 0 -r $sub! -o /dev/null -e $work/big" \
  >/dev/null
python3 - "$work/e.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"  qo {r['qo']:.3f} s  gpg -z 0 -a -e {r['gpg -z 0 -a -e']:.3f} s  gpg -z 0 -e {r['gpg -z 0 -e']:.3f} s"
      f"  ratio {r['qo'] / r['gpg -z 0 -a -e']:.2f}")
PY
printf '  peak RSS KiB: qo %s  gpg %s\n' \
  "$(/usr/bin/time -f %M "$bin" encrypt "$work/key.asc" "$work/big" 2>&1 >/dev/null | tail -1)" \
  "$(/usr/bin/time -f %M "${gpg[@]}" -z 0 -a -r "$sub!" -o /dev/null -e "$work/big" 2>&1 | tail -1)"

echo "== InspectTransferableKey, 1000 certifications"
"$bin" certified 1000 >"$work/certified.asc"
hyperfine -N -w 2 -r 10 --export-json "$work/i.json" \
  -n qo "$bin inspect $work/certified.asc" \
  -n gpg "gpg --batch --no-tty --quiet --homedir $work/gnupg --show-keys --with-colons $work/certified.asc" \
  >/dev/null
python3 - "$work/i.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(f"  qo {r['qo'] * 1000:.1f} ms  gpg {r['gpg'] * 1000:.1f} ms  ratio {r['qo'] / r['gpg']:.2f}")
PY
