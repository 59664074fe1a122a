#!/usr/bin/env bash
# Runs one libFuzzer target of build/fuzz for a while.
# Usage: tools/fuzz.sh NAME SECONDS [extra libFuzzer flags]
# New inputs go to build/fuzz-corpus/NAME; the seed corpus in tests/fuzz/corpus/NAME
# is only read, so a run never floods the repository.
set -euo pipefail
name=${1:?target name}
seconds=${2:-600}
shift 2 || true
root=$(cd "$(dirname "$0")/.." && pwd)
work="$root/build/fuzz-corpus/$name"
mkdir -p "$work"
exec "$root/build/fuzz/bin/fuzz_$name" "$work" "$root/tests/fuzz/corpus/$name" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 "$@"
