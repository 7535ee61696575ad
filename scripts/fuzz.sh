#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, replays the seed corpus, then fuzzes each
# target for a bounded time (FUZZ_SECONDS, 60 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DR62_FUZZ=ON -DR62_BUILD_APP=OFF -DR62_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
for target in board wifi scenario; do
    corpus=fuzz/corpus/$target
    work=$(mktemp -d)
    echo "== fuzz_$target: replaying $(ls "$corpus" | wc -l) seeds"
    "$build/fuzz/fuzz_$target" -runs=0 "$corpus"
    echo "== fuzz_$target: fuzzing for ${seconds}s"
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
        -print_final_stats=1 "$work" "$corpus"
    rm -rf "$work"
done
