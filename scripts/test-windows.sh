#!/usr/bin/env bash
# Runs the cross-built tests (scripts/build-windows.sh) under wine in a fresh prefix,
# build-win/wineprefix, on a virtual X display of their own (Xvfb: the window's tests show
# windows), and stops the wine server and the display afterwards. Extra arguments go to
# ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh xvfb xauth
source scripts/lib/wine.sh
source scripts/lib/display.sh
wine_env "$PWD/build-win/wineprefix"
rm -rf "$WINEPREFIX"
on_virtual_display "" "$@"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The prefix is made once, before any test's time starts.
scripts/wine-run.sh wineboot --init >/dev/null 2>&1
# No window manager runs on the display: wine would wait for one each time a window hides.
scripts/wine-run.sh reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
wineserver -w
# One server for every test's process, instead of one started and stopped for each.
wineserver -p
ctest --test-dir build-win --output-on-failure -j"${R62_JOBS:-2}" "$@"
