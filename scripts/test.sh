#!/usr/bin/env bash
# The whole test suite: native debug build, the same under AddressSanitizer
# and UndefinedBehaviorSanitizer, the watchdog under ThreadSanitizer, a short
# fuzzing run, and the Windows program under wine. Sets up what it needs.
#
#   scripts/test.sh            everything
#   FUZZ_SECONDS=60 scripts/test.sh
#
# Tests that need root skip without it; with TARNIK_REQUIRE_ROOT=1 (as CI
# runs it) such a skip is a failure instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-debian.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-20}
export CTEST_OUTPUT_ON_FAILURE=1

step() { printf '\n==== %s\n' "$*"; }

step "native debug build and tests"
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" --timeout 600

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs" --timeout 900

step "ThreadSanitizer: core and handler tests (watchdog, connection loop, tunnel lock)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target core_test helper_unit_test \
  helper-win-tunnel-logic-tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/helper-core/core_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/helper/helper_unit_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/helper-win/helper-win-tunnel-logic-tests

step "fuzzing the decoder and the line reader (${fuzz_seconds}s each)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target json_fuzz json_number_fuzz line_reader_fuzz
for f in build/fuzz/tests/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  corpus=$(mktemp -d)
  echo "-- $(basename "$f")"
  status=0
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus" >"$corpus.log" 2>&1 ||
    status=$?
  grep -E "stat::number_of_executed_units|ERROR|SUMMARY" "$corpus.log" || true
  if [ "$status" != 0 ]; then
    tail -n 60 "$corpus.log" >&2
    echo "fuzzer $(basename "$f") failed with status $status" >&2
    exit 1
  fi
  rm -rf "$corpus" "$corpus.log"
done

if [ "${TARNIK_NO_WINDOWS:-0}" != 1 ]; then
  step "Windows program: cross-built with mingw-w64, run under wine"
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  ctest --preset windows --timeout 900
fi

step "all tests passed"
