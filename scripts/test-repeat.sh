#!/usr/bin/env bash
# Runs the window tests and the front end's unit tests N times in a row and says which test failed
# in which round, with counts and times at the end: a suite that passes only now and then shows here.
# With --busy one process per core spins beside the suite the whole time, as on a loaded machine.
#
#   scripts/test-repeat.sh N [--busy]
#
# The window tests need the test build of the program (QUOREL_BIN, by default
# build/test/application/shell/quorel, and the account server beside it) and the built front end
# (make build-ui). Each round's full output is kept in build/test-repeat/.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: scripts/test-repeat.sh N [--busy]" >&2; exit 2; }
rounds=""
busy=0
for arg in "$@"; do
  case $arg in
    --busy) busy=1 ;;
    ''|*[!0-9]*) usage ;;
    *) rounds=$arg ;;
  esac
done
[[ -n $rounds && $rounds -gt 0 ]] || usage

export QUOREL_BIN=${QUOREL_BIN:-$root/build/test/application/shell/quorel}
[[ -x $QUOREL_BIN ]] || { echo "test-repeat: no program at $QUOREL_BIN (build target quorel in build/test)" >&2; exit 2; }
[[ -d ui/node_modules ]] || { echo "test-repeat: no ui/node_modules (make build-ui)" >&2; exit 2; }

logs=$root/build/test-repeat
rm -rf "$logs"
mkdir -p "$logs"

spinners=()
stop_spinners() {
  for pid in "${spinners[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${spinners[@]}"; do wait "$pid" 2>/dev/null; done
  spinners=()
}
trap stop_spinners EXIT
trap 'exit 130' INT TERM
if ((busy)); then
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    spinners+=($!)
  done
  echo "test-repeat: ${#spinners[@]} spinning processes beside the suite"
fi

# The failed tests of one round's log, each with the first line of its error: the window tests' TAP
# report (by file) and Vitest's FAIL lines.
window_failures() {
  awk '
    /^== / { file = $2; next }
    /^ *not ok [0-9]+ - / { sub(/^ *not ok [0-9]+ - /, ""); name = $0; want = 1; next }
    want == 2 { sub(/^ */, ""); print file ": " name " -- " substr($0, 1, 200); want = 0; next }
    want && /^ *error: *[|>]-?$/ { want = 2; next }
    want && /^ *error: / { sub(/^ *error: */, ""); print file ": " name " -- " substr($0, 1, 200); want = 0; next }
    want && /^ *\.\.\.$/ { print file ": " name; want = 0 }
    /^run-all: / { print }
  ' "$1"
}
vitest_failures() {
  sed -E 's/\x1b\[[0-9;]*m//g' "$1" | sed -nE 's/^ *FAIL +(.*)$/\1/p' | sort -u
}

declare -a wtimes=() vtimes=()
wfailed=0
vfailed=0
ms() { date +%s%3N; }
secs() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }

for round in $(seq "$rounds"); do
  start=$(ms)
  ui/window/run-all.sh >"$logs/window-$round.log" 2>&1
  wstatus=$?
  wtimes+=($(($(ms) - start)))

  start=$(ms)
  (cd ui && npx vitest run --reporter=default) >"$logs/vitest-$round.log" 2>&1
  vstatus=$?
  vtimes+=($(($(ms) - start)))

  line="round $round/$rounds: window $(secs "${wtimes[-1]}") s"
  if ((wstatus)); then line+=" FAILED"; wfailed=$((wfailed + 1)); else line+=" ok"; fi
  line+=", vitest $(secs "${vtimes[-1]}") s"
  if ((vstatus)); then line+=" FAILED"; vfailed=$((vfailed + 1)); else line+=" ok"; fi
  echo "$line"
  if ((wstatus)); then
    names=$(window_failures "$logs/window-$round.log")
    [[ -n $names ]] || names="(no failed test named; see the log)"
    sed 's/^/  window: /' <<<"$names"
    echo "  log: $logs/window-$round.log"
  fi
  if ((vstatus)); then
    names=$(vitest_failures "$logs/vitest-$round.log")
    [[ -n $names ]] || names="(no failed test named; see the log)"
    sed 's/^/  vitest: /' <<<"$names"
    echo "  log: $logs/vitest-$round.log"
  fi
done

summary() {
  local -n times=$1
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  local total=0
  for t in "${times[@]}"; do total=$((total + t)); done
  local median
  median=$(awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }' <<<"$sorted")
  printf "min %s s, median %s s, max %s s, total %s s" \
    "$(secs "$(head -1 <<<"$sorted")")" "$(secs "$median")" "$(secs "$(tail -1 <<<"$sorted")")" "$(secs "$total")"
}
echo
echo "summary$( ((busy)) && echo " (with $(nproc) spinning processes)"): $rounds rounds"
echo "  window tests: $((rounds - wfailed)) passed, $wfailed failed; $(summary wtimes)"
echo "  vitest:       $((rounds - vfailed)) passed, $vfailed failed; $(summary vtimes)"
((wfailed == 0 && vfailed == 0))
