#!/usr/bin/env bash
# Builds the test suite with sanitizers and runs it: address,undefined or thread.
# Usage: scripts/sanitize.sh address,undefined|thread
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?usage: scripts/sanitize.sh address,undefined|thread}
scripts/deps.sh
build=build-san-${kind//,/-}
# The presets san-address-undefined and san-thread; another set of sanitizers on the same base.
preset=san-${kind//,/-}
[[ $(cmake --list-presets) == *"\"$preset\""* ]] || preset=san-address-undefined
cmake --preset "$preset" -B "$build" -DR62_SANITIZE="$kind" >/dev/null
cmake --build "$build"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
ctest --test-dir "$build" --output-on-failure -j2
