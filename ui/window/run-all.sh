#!/usr/bin/env bash
# Runs every window test file at once, each in a private session of its own (bus, keyring, X
# server): the files share nothing, and a journey's link to the test account never meets another's.
# Each file's report is printed whole when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
files=(window/*.test.mjs)
for i in "${!files[@]}"; do
  f=${files[$i]}
  # Each X server searches for a free display from its own base, so starts at the same moment never collide.
  window/private-session.sh xvfb-run -a -n $((100 + 20 * i)) -s "-screen 0 1280x900x24" \
    node --test --test-concurrency=1 "$f" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!files[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
  echo "== ${files[$i]}"
  cat "$logs/$i.log"
done
exit $status
