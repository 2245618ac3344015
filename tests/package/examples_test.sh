#!/usr/bin/env bash
# The examples of a download, a terminated transfer and a modem line, in C and
# in Python, each against its own simulated station, which must see no broken
# rule (and one dial and one hang-up on the modem line).
#   examples_test.sh KIVSIM C_BIN_DIR PYTHON EXAMPLES_DIR
# C_BIN_DIR holds the built C examples (empty: C skipped), PYTHON an
# interpreter that imports the installed module kiv (empty: Python skipped),
# EXAMPLES_DIR the examples' sources.
set -euo pipefail
kivsim=$1
cbin=$2
python=$3
ex=$4

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "examples_test: $*" >&2
  exit 1
}

head -c 6000 /dev/urandom >"$work/file.bin"
head -c 20000 /dev/urandom >"$work/big.bin"
line=$work/line
ran=0

# run NAME "KIVSIM OPTIONS" "SUMMARY EXPECTED" PROGRAM ARGS...: LINE in ARGS is the line.
run() {
  local name=$1 options=$2 expect=$3 i
  shift 3
  rm -f "$line"
  # shellcheck disable=SC2086
  "$kivsim" --pty --link "$line" --strict $options >"$work/sim.log" 2>&1 </dev/null &
  sim_pid=$!
  for ((i = 0; i < 200; i++)); do
    [ -L "$line" ] && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -L "$line" ] || fail "$name: kivsim did not start: $(head -3 "$work/sim.log")"
  local args=()
  for a in "$@"; do args+=("${a//LINE/$line}"); done
  timeout 60 "${args[@]}" >"$work/out.log" 2>"$work/err.log" ||
    { cat "$work/out.log" "$work/err.log"; fail "$name failed"; }
  kill -TERM "$sim_pid"
  local status=0
  wait "$sim_pid" || status=$?
  sim_pid=""
  local summary
  summary=$(grep -m1 '^kivsim: ' "$work/sim.log" || true)
  [ "$status" -eq 0 ] && [[ $summary == *" 0 violation(s)"* ]] ||
    { grep '^VIOLATION' "$work/sim.log" | head; fail "$name: the station says '$summary'"; }
  [ -z "$expect" ] || [[ $summary == *"$expect"* ]] ||
    fail "$name: the station says '$summary', expected '$expect'"
  ran=$((ran + 1))
}

if [ -n "$cbin" ]; then
  run "C download" "" "" "$cbin/kiv_download" LINE "$work/file.bin" 2 DEMO
  grep -q "6000 bytes, read back the same" "$work/out.log" || fail "C download: $(cat "$work/out.log")"
  run "C termination" "--pace 19200 --block BIG=$work/big.bin" "" "$cbin/kiv_terminate" LINE 2 BIG 20
  grep -q "result class 8 .*TERMINATED" "$work/out.log" || fail "C termination: $(cat "$work/out.log")"
  run "C modem line" "--modem" "1 dial(s), 1 hang-up(s)" "$cbin/kiv_modem" LINE 5551234 2
fi
if [ -n "$python" ]; then
  run "Python download" "" "" "$python" "$ex/kiv_download.py" LINE "$work/file.bin" 2 DEMO
  grep -q "6000 bytes, read back the same" "$work/out.log" ||
    fail "Python download: $(cat "$work/out.log")"
  run "Python termination" "--pace 19200 --block BIG=$work/big.bin" "" \
    "$python" "$ex/kiv_terminate.py" LINE 2 BIG 20
  grep -q "result class 8 .*TERMINATED" "$work/out.log" ||
    fail "Python termination: $(cat "$work/out.log")"
  run "Python modem line" "--modem" "1 dial(s), 1 hang-up(s)" "$python" "$ex/kiv_modem.py" LINE 2
fi
echo "examples_test: $ran examples ran against kivsim (download, termination, modem line)"
