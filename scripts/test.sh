#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh              Release build with assertions, in build/
#   scripts/test.sh --sanitize   the same under AddressSanitizer and
#                                UndefinedBehaviorSanitizer, in build-asan/
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--sanitize" ]; then
  build=$here/build-asan
  bash "$here/scripts/build.sh" "$build" -DORVEX_SANITIZE=address,undefined
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  build=$here/build
  bash "$here/scripts/build.sh" "$build"
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
