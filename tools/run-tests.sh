#!/usr/bin/env bash
# Runs every test of a build folder through CTest.
# Usage: tools/run-tests.sh <build folder>
set -euo pipefail
build=${1:?build folder}
jobs=$(nproc)
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs"
