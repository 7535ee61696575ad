#!/usr/bin/env bash
# Runs the cross-built tests (scripts/build-windows.sh) under wine in a fresh prefix,
# build-win/wineprefix, and stops the wine server afterwards. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
export WINEPREFIX="$PWD/build-win/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
rm -rf "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The prefix is made once, before any test's time starts.
scripts/wine-run.sh wineboot --init >/dev/null 2>&1
wineserver -w
# One server for every test's process, instead of one started and stopped for each.
wineserver -p
ctest --test-dir build-win --output-on-failure -j"${R62_JOBS:-2}" "$@"
