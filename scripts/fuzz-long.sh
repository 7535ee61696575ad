#!/usr/bin/env bash
# The long fuzzing campaign: FUZZ_RUNS runs (10^7 by default) of each target, one after
# the other on one core, under the same sanitizers and leak checks as scripts/fuzz.sh.
# Each target starts from its seeds and from what earlier campaigns kept in
# build-fuzz/campaign/TARGET, and adds what it finds there. Prints each target's runs and
# time. FUZZ_MAX_TIME (seconds, none by default) ends a target's run early. A target that
# fails stops the campaign and leaves its input in build-fuzz/artifacts/.
#
# Usage: scripts/fuzz-long.sh [TARGET...]    (board, wifi, scenario by default; or wifi_pair)
# fuzz_wifi_pair starts from fuzz_wifi's seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
runs=${FUZZ_RUNS:-10000000}
max_time=${FUZZ_MAX_TIME:-0}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(board wifi scenario)
build=build-fuzz
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
mkdir -p "$build/artifacts"

summary=()
for target in "${targets[@]}"; do
    corpus=$build/campaign/$target
    log=$build/campaign/$target.log
    mkdir -p "$corpus"
    echo "== fuzz_$target: $runs runs, log in $log"
    start=$(date +%s)
    "$build/fuzz/fuzz_$target" -runs="$runs" -max_total_time="$max_time" -max_len=4096 -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$target-" "$corpus" "fuzz/corpus/${target%_pair}" >"$log" 2>&1 || {
        tail -n 40 "$log"
        exit 1
    }
    seconds=$(($(date +%s) - start))
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("fuzz_$target: $done_runs runs in $seconds s ($((done_runs / (seconds > 0 ? seconds : 1))) runs/s), $(ls "$corpus" | wc -l) inputs kept")
    echo "${summary[-1]}"
done

echo "== summary"
printf '%s\n' "${summary[@]}"
