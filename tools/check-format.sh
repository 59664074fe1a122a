#!/usr/bin/env bash
# Fails when a tracked C or C++ file departs from the house format
# (.clang-format at the root), naming each place. Fix with `clang-format -i`.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' |
  xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run -Werror
