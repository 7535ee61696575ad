#!/usr/bin/env bash
# Shows the window on a virtual X display (Xvfb), presses Init on the built-in
# simulated board and saves a picture of the window to docs/screenshot.png (or to
# the file given as first argument).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=${BUILD_DIR:-build}
out=${1:-docs/screenshot.png}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset tests -B "$build" >/dev/null
fi
cmake --build "$build" --target r62-update
mkdir -p "$(dirname "$out")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" \
    "$build/app/r62-update" --simulate --screenshot="$out"
echo "Saved $out"
