#!/usr/bin/env bash
# Builds the tool and runs it on the built-in simulated board, or on the converters
# that --simulate=SCENARIO or --backend names. Extra arguments go to the tool; without
# a display it runs the same sequence headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${BUILD_DIR:-build}
cmake --preset tests -B "$build" >/dev/null
cmake --build "$build" --target r62-update
simulate=(--simulate)
for arg in "$@"; do
    case $arg in
    --) break ;;
    --simulate | --simulate=* | --backend | --backend=*) simulate=() ;;
    esac
done
exec "$build/app/r62-update" "${simulate[@]}" "$@"
