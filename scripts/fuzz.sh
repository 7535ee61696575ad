#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# leak checks on), replays the seed corpus, fuzzes each target for a bounded time
# (FUZZ_SECONDS, 60 by default) and prints its runs per second; then replays the seeds
# and what the run found with a coverage build and prints the line coverage of driver/
# and link/ that they reach.
#
# Usage: scripts/fuzz.sh [TARGET...]    (board, wifi, wifi_pair, scenario; all by default)
# fuzz_wifi_pair starts from fuzz_wifi's seeds.
# A target that fails leaves its input in build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(board wifi wifi_pair scenario)
build=build-fuzz
coverage=build-fuzz-cov
artifacts=$build/artifacts
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
mkdir -p "$artifacts"

summary=()
for target in "${targets[@]}"; do
    fuzzer=$build/fuzz/fuzz_$target
    seeds=fuzz/corpus/${target%_pair}
    found=$work/$target
    mkdir -p "$found"
    echo "== fuzz_$target: replaying $(ls "$seeds" | wc -l) seeds"
    "$fuzzer" -runs=0 -artifact_prefix="$artifacts/$target-" "$seeds"
    echo "== fuzz_$target: fuzzing for ${seconds}s"
    "$fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" "$found" "$seeds" 2>&1 | tee "$work/$target.log" |
        grep -v -E '^#[0-9]+ +(NEW|REDUCE|pulse)'
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$target.log")
    summary+=("fuzz_$target: $runs runs in ${seconds} s, $rate runs/s, $(ls "$found" | wc -l) new inputs")
done

# Line coverage of the driver and the link layer reached by the seeds and what the run
# found, from a replay with a coverage build.
covered=()
for target in "${targets[@]}"; do [ "$target" != scenario ] && covered+=("$target"); done
if [ ${#covered[@]} -gt 0 ]; then
    # Debian's llvm-14 names them with their version; the llvm package without.
    profdata=$(command -v llvm-profdata || command -v llvm-profdata-14)
    cov=$(command -v llvm-cov || command -v llvm-cov-14)
    cmake --preset fuzz-coverage -B "$coverage" >/dev/null
    cmake --build "$coverage" --target "${covered[@]/#/fuzz_}"
    objects=()
    for target in "${covered[@]}"; do
        LLVM_PROFILE_FILE="$work/$target.profraw" "$coverage/fuzz/fuzz_$target" -runs=0 \
            "$work/$target" "fuzz/corpus/${target%_pair}" >/dev/null 2>&1
        objects+=(-object "$coverage/fuzz/fuzz_$target")
    done
    "$profdata" merge -sparse "$work"/*.profraw -o "$work/all.profdata"
    for layer in driver link; do
        # The TOTAL row: lines, missed lines, cover (the 8th to 10th columns).
        # Both binaries hold a fuzz entry point of their own: llvm-cov says so on stderr.
        line=$("$cov" report "${objects[@]:1}" -instr-profile="$work/all.profdata" \
            "$PWD/$layer" 2>/dev/null | awk '$1 == "TOTAL" {print $10 " of lines (" $8 - $9 "/" $8 ")"}')
        [ -n "$line" ] || { echo "fuzz.sh: llvm-cov gave no report for $layer/" >&2; exit 1; }
        summary+=("coverage of $layer/ reached by the corpus (${covered[*]}): $line")
    done
fi

echo "== summary"
printf '%s\n' "${summary[@]}"
