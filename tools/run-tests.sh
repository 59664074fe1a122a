#!/usr/bin/env bash
# Runs every test of a build folder through CTest.
# Usage: tools/run-tests.sh <build folder>
#
# The audio-device tests talk to a JACK server of their own: a dummy one
# (48 kHz, 256-frame periods, no realtime scheduling needed) under a name
# private to the run (JACK_DEFAULT_SERVER), started for the run and always
# stopped afterwards. A server that already runs is never used: the
# recordings switch the server to freewheel mode, and a developer's own
# server, or a benchmark's, would change what the tests hear. Tests that
# need JACK skip with a message when the server could not be started; in CI
# (`CI` set) the script exports ZORVIK_REQUIRE_JACK=1 instead, so a server
# that does not start, or a JACK recording test that skips, fails the run.
#
# The window-system tests need an X server: when Xvfb is installed, one is
# started on a free display for the run (named to the tests in
# ZORVIK_TEST_DISPLAY, never in DISPLAY, so that every other test stays
# headless) and always stopped afterwards. Without it those tests skip with a
# message.
set -euo pipefail
build=${1:?build folder}
jobs=$(nproc)

export JACK_NO_START_SERVER=1
export JACK_DEFAULT_SERVER="zorvik-tests-$$"
jack_pid=""
stop_jack() {
  if [[ -n "$jack_pid" ]]; then
    kill "$jack_pid" 2>/dev/null || true
    wait "$jack_pid" 2>/dev/null || true
  fi
}
xvfb_pid=""
stop_xvfb() {
  if [[ -n "$xvfb_pid" ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap 'stop_jack; stop_xvfb' EXIT

start_xvfb() {
  local n
  for n in $(seq 90 120); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >"$build/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 150); do
      # The answer must come from our own server: beside another run the
      # display can be taken between the lock check and the start, and then
      # ours exits while the other one answers (and goes away with its run).
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        sleep 0.2
        kill -0 "$xvfb_pid" 2>/dev/null || break
        export ZORVIK_TEST_DISPLAY=":$n"
        return 0
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_xvfb
    xvfb_pid=""
  done
  return 1
}

start_jack() {  # $@: realtime flag
  jackd -n "$JACK_DEFAULT_SERVER" "$@" -d dummy -r 48000 -p 256 >"$build/jackd.log" 2>&1 &
  jack_pid=$!
  for _ in $(seq 1 30); do
    jack_lsp >/dev/null 2>&1 && return 0
    kill -0 "$jack_pid" 2>/dev/null || break
    sleep 0.1
  done
  stop_jack
  jack_pid=""
  return 1
}

if [[ -n "${CI:-}" ]]; then
  export ZORVIK_REQUIRE_JACK=1
fi
if command -v jackd >/dev/null 2>&1; then
  # Realtime scheduling where it is permitted (root in CI), else without it.
  if [[ $(id -u) -ne 0 ]] || ! start_jack --realtime; then
    start_jack --no-realtime || echo "note: jackd did not start (see $build/jackd.log); JACK tests will skip"
  fi
fi
if [[ -n "${ZORVIK_REQUIRE_JACK:-}" && "${ZORVIK_REQUIRE_JACK}" != 0 ]] && ! jack_lsp >/dev/null 2>&1; then
  echo "error: ZORVIK_REQUIRE_JACK is set but no JACK server runs (see $build/jackd.log)" >&2
  exit 1
fi

if command -v Xvfb >/dev/null 2>&1 && command -v xdpyinfo >/dev/null 2>&1; then
  start_xvfb || echo "note: Xvfb did not start (see $build/xvfb.log); X11 tests will skip"
else
  echo "note: Xvfb is not installed; X11 tests will skip"
fi

# The recordings through the JACK server run on their own after the rest:
# they switch the server to freewheel mode, which every other JACK client of
# the run would feel. The takes that play in real time through the server run
# on their own too: on a machine busy with the other tests the server's timer
# wakes late and it skips cycles, which is the machine, not the device.
status=0
passed=0
failed=0
skipped=0
# One CTest pass over the tests a regex selects (nothing to run is no pass);
# its counts add to the closing line. A skipped test counts as skipped, never
# as passed. ZORVIK_TEST_COUNTS names a file that collects "passed failed
# skipped" lines across runs (CI's closing line).
ctest_pass() {
  local total log
  total=$(ctest --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: //p')
  [[ "${total:-0}" != 0 ]] || return 0
  log=$(mktemp)
  ctest --test-dir "$build" --output-on-failure --timeout 600 "$@" | tee "$log" || status=$?
  local line f n s
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  s=$(grep -cE '\*\*\*Skipped' "$log" || true)
  rm -f "$log"
  if [[ -z "$line" ]]; then
    status=1
    return 0
  fi
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  n=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + n - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s))
}
realtime='RealTimeThroughJack$'
# ZORVIK_CTEST_EXCLUDE: a further regex of tests to leave out (a build that
# made only some of the programs leaves out their *_NOT_BUILT stand-ins).
exclude='^Jack(FirstSound|EndToEnd)\.|'"$realtime"${ZORVIK_CTEST_EXCLUDE:+"|$ZORVIK_CTEST_EXCLUDE"}
ctest_pass -j "$jobs" -E "$exclude"
ctest_pass -j 1 -R "$realtime" ${ZORVIK_CTEST_EXCLUDE:+-E "$ZORVIK_CTEST_EXCLUDE"}
# ZORVIK_JACK_RECORDINGS=0 leaves them out (the ThreadSanitizer run).
if [[ "${ZORVIK_JACK_RECORDINGS:-1}" != 0 ]]; then
  ctest_pass -j 1 -R '^Jack(FirstSound|EndToEnd)\.'
fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
if [[ -n "${ZORVIK_TEST_COUNTS:-}" ]]; then
  echo "$passed $failed $skipped" >>"$ZORVIK_TEST_COUNTS"
fi
exit "$status"
