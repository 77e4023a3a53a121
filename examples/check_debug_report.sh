#!/usr/bin/env bash
# The demo's account of the library's debugger lines on Linux, where they go
# to the user's debug channel (here a private one, named in QO_DEBUG_DIR):
#  - nobody listens: the demo listens there itself for the run and counts
#    the lines that arrive, one per refused Put (and says so only when
#    the library dropped none);
#  - a listener is there: the lines are its, and the demo claims no count.
#   check_debug_report.sh DEMO LISTENER
set -euo pipefail
demo=$1 listener=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qo-demo-debug.XXXXXX")
listener_pid=
cleanup() {
  if [[ -n $listener_pid ]]; then kill "$listener_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export QO_DEBUG_DIR=$work/channel
mkdir -m 700 "$QO_DEBUG_DIR"
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The figure of the first line of $2 that matches the sed expression $1.
figure() { sed -n "$1" "$2" | head -n 1 | tr -d ,; }

# Nobody listens: the demo counts.
"$demo" --seconds 1 --depth 2 >"$work/alone.out" 2>&1 || fail "the demo failed alone"
cat "$work/alone.out"
refused=$(figure 's/^full  *\([0-9,]*\) Puts\{0,1\} refused.*/\1/p' "$work/alone.out")
counted=$(figure 's/^debugger  *\([0-9,]*\) lines\{0,1\} counted at .*/\1/p' "$work/alone.out")
if [[ -z $refused || $refused -eq 0 ]]; then
  fail "no Put was refused"
elif [[ -z $counted ]]; then
  fail "the demo reported no count of the lines it listened for"
elif ((counted == 0 || counted > refused)); then
  # The library drops a line that the listener cannot take at once: on a
  # loaded machine some may be missing, and the report then says so.
  fail "$counted lines counted for $refused refused Puts"
elif ((counted == refused)); then
  grep -q "^debugger .* one per refused Put$" "$work/alone.out" ||
    fail "the count is not said to be one per refused Put"
else
  grep -A1 "^debugger .* for [0-9,]* Puts refused$" "$work/alone.out" |
    grep -q "drops a line that the listener cannot take" ||
    fail "the count is not set against the refused Puts, with the reason"
fi
grep -A1 "debugger line at " "$work/alone.out" | grep -q '\[  521\] \[queue 1 fulled, max depth 2\]' ||
  fail "the full queue's debugger line was not shown"
[[ ! -e $QO_DEBUG_DIR/debug.sock ]] || fail "the demo left its socket behind"

# A listener is there: the demo leaves the lines to it.
"$listener" >"$work/listener.out" 2>"$work/listener.err" &
listener_pid=$!
for _ in $(seq 100); do
  [[ -S $QO_DEBUG_DIR/debug.sock ]] && break
  sleep 0.05
done
"$demo" --seconds 0.5 --depth 2 >"$work/listened.out" 2>&1 &
demo_pid=$!
wait "$demo_pid" || fail "the demo failed beside a listener"
cat "$work/listened.out"
grep -q "^debugger  not counted: the library's lines went to the listener at $QO_DEBUG_DIR/debug.sock" \
  "$work/listened.out" || fail "the lines were not said to have gone to the listener"
if grep -q "counted at" "$work/listened.out"; then fail "a count was claimed beside a listener"; fi
# What the listener showed of the demo's lines.
sleep 0.2
grep -q "^$demo_pid	\[.*\[  521\] \[queue 1 fulled" "$work/listener.out" ||
  fail "the listener showed no line of the demo"
exit "$failed"
