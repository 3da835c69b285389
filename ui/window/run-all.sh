#!/usr/bin/env bash
# Runs the window tests at once, each in a private session of its own (bus, keyring, X server): a
# journey file's tests and the accessibility tests each in a process of their own (they are long
# and share nothing), every other file whole. Each report is printed whole when it ends.
# A hang is caught by the harness, where every WebDriver call has a limit of its own and fails
# naming the call; a test's own limit is only the last guard, wide enough for the longest test
# on a machine with every core busy (four minutes and more there).
set -uo pipefail
cd "$(dirname "$0")/.."
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
files=()
patterns=()
for f in window/*.test.mjs; do
  if [[ $(basename "$f") == journeys-* || $(basename "$f") == a11y.test.mjs ]]; then
    while IFS= read -r name; do
      files+=("$f")
      patterns+=("^$(printf '%s' "$name" | sed 's/[][\.*^$()+?{}|/]/\\&/g')\$")
    done < <(sed -nE 's/^test\("([^"]+)".*/\1/p' "$f")
  else
    files+=("$f")
    patterns+=("")
  fi
done
pids=()
for i in "${!files[@]}"; do
  only=()
  [[ -n ${patterns[$i]} ]] && only=(--test-name-pattern "${patterns[$i]}")
  # Each X server searches for a free display from its own base, so starts at the same moment never collide.
  window/private-session.sh xvfb-run -a -n $((100 + 20 * i)) -s "-screen 0 1280x900x24" \
    node --test --test-concurrency=1 --test-timeout=600000 "${only[@]}" "${files[$i]}" >"$logs/$i.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!files[@]}"; do
  if ! wait "${pids[$i]}"; then status=1; fi
  echo "== ${files[$i]} ${patterns[$i]}"
  cat "$logs/$i.log"
  # A name the pattern failed to match would pass with nothing run.
  if [[ -n ${patterns[$i]} ]] && ! grep -q '^# pass 1$' "$logs/$i.log"; then
    echo "run-all: no test ran for ${patterns[$i]}"
    status=1
  fi
done
exit $status
