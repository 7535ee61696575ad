#!/usr/bin/env bash
# The native Windows window after Init on the built-in simulated board, under wine on a
# virtual X display (Xvfb), saved to docs/window-win32.png (or to the file given as first
# argument): its client area, as docs/screenshot.png shows the Qt one. Needs build-win/
# (scripts/build-windows.sh); installs xdotool, xwd and netpbm for the picture.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh xvfb xauth xdotool x11-apps netpbm
source scripts/lib/wine.sh
source scripts/lib/display.sh
on_virtual_display "-dpi 96" "$@"
out=${1:-docs/window-win32.png}
exe=build-win/app/r62-update.exe
[ -f "$exe" ] || { echo "build it first: scripts/build-windows.sh" >&2; exit 1; }

wine_env "$PWD/build-win/wineprefix-window"
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1
wineserver -w

"$wine" "$exe" --simulate >/dev/null 2>&1 </dev/null &
pid=$!
window=$(timeout 30 xdotool search --sync --name '^Update firmware$' | head -1)
picture() { xwd -id "$window" -silent | xwdtopnm 2>/dev/null; }
# Init, then the group box with "-> Boot" that it shows when it ends (looked for every
# 100 ms, at most 20 s).
xdotool mousemove --window "$window" 61 28 click 1
for i in $(seq 200); do
    [ "$(picture | pnmcut -left 25 -top 54 -width 264 -height 193 | ppmhist -noheader | wc -l)" -gt 1 ] &&
        break
    sleep 0.1
done
# The pointer away from the buttons, and the last repaint done.
xdotool mousemove --window "$window" 570 250
sleep 0.5
mkdir -p "$(dirname "$out")"
picture | pnmtopng >"$out"
xdotool windowfocus --sync "$window" key alt+F4
timeout 30 tail --pid="$pid" -f /dev/null
pid=
echo "Saved $out"
