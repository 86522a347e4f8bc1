#!/bin/sh
# A stand-in for the az tool: records each call's arguments (NUL-separated)
# and standard input in $AZ_STUB_DIR as <n>.argv and <n>.stdin (n counts
# from 1), prints $AZ_STUB_DIR/output (where @STDIN@ becomes the input read
# and @STDIN2@ its first two dot-separated segments) and exits with the
# status in $AZ_STUB_DIR/status (0 when absent).
set -u
dir=${AZ_STUB_DIR:?}
n=1
while [ -e "$dir/$n.argv" ]; do n=$((n + 1)); done
: > "$dir/$n.argv"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/$n.argv"; done
cat > "$dir/$n.stdin"
if [ -e "$dir/output" ]; then
  input=$(cat "$dir/$n.stdin")
  two=$(printf '%s' "$input" | cut -d. -f1-2)
  out=$(cat "$dir/output")
  out=$(printf '%s' "$out" | awk -v a="$input" -v b="$two" '{
    gsub(/@STDIN@/, a); gsub(/@STDIN2@/, b); print }')
  printf '%s\n' "$out"
fi
status=0
[ -e "$dir/status" ] && status=$(cat "$dir/status")
exit "$status"
