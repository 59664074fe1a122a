#!/usr/bin/env bash
# Builds the thread-heavy test programs (engine core, imports while notes
# play, streaming, audio and MIDI devices, OSC) with ThreadSanitizer in
# build/tsan and runs them through
# tools/run-tests.sh (which starts the JACK and X servers they use). Only
# these programs are built; the stand-ins of the others are left out. Warnings
# are the ASan build's job: at -O2 GCC warns of null dereferences it cannot
# rule out in code the ASan build compiles cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tsan}
jobs=${JOBS:-$(nproc)}
programs=(test_engine_core test_engine_import_threads test_engine_base_streaming test_streaming_extension test_dsp_devices
  test_dsp_osc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVIK_TSAN=ON -DZORVIK_BENCH=OFF ${ZORVIK_CMAKE_ARGS:-} \
  -DZORVIK_WERROR=OFF
cmake --build "$build" -j "$jobs" --target "${programs[@]}"
# halt_on_error: a reported race fails its test program.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# Left out: the tests of the programs not built here (their stand-ins, the
# portable-path and seed-replay runs, the resource compiler's and window
# system's own), and the JACK recordings: their buffers pass between clients
# through the server's shared memory, whose order ThreadSanitizer cannot see.
# The ALSA devices' real-time take is left out too: it asks for half a second
# without a skipped server cycle, which the sanitizer's slowdown on a busy
# machine does not leave (the ASan pass runs it).
ZORVIK_CTEST_EXCLUDE='_NOT_BUILT$|^fuzz_replay[.]|^resource_compiler_rejects|_portable|^(uia|vgl)_x11$|^AlsaConfig[.]BothClassesPlayInRealTimeThroughJack$' \
  ZORVIK_JACK_RECORDINGS=0 bash tools/run-tests.sh "$build"
