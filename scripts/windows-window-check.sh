#!/usr/bin/env bash
# The native window end to end: r62-update.exe --simulate --trace under wine on a virtual
# X display (Xvfb); xdotool finds "Update firmware", clicks Init and "-> Boot" and closes
# the window with Alt+F4. Passes when each click shows in the trace, the program exits
# with 0 and the board was stopped and closed. Needs build-win/ (scripts/build-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh xvfb xauth xdotool x11-apps netpbm x11-utils python3
source scripts/lib/wine.sh
source scripts/lib/display.sh
on_virtual_display "" "$@"
exe=build-win/app/r62-update.exe
[ -f "$exe" ] && [ -f build-win/app/r62-update-window.exe ] ||
    { echo "FAIL: build it first: scripts/build-windows.sh" >&2; exit 1; }

wine_env "$PWD/build-win/wineprefix-window"
work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
"$wine" wineboot --init >/dev/null 2>&1
# 96 DPI, the layout's own (a run before may have left another).
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
wineserver -w

fail() {
    echo "FAIL: $*" >&2
    echo "--- stderr of the run:" >&2
    cat "$work/err" >&2
    exit 1
}
# Waits for a line of the run's stderr (its trace), at most 20 s.
wait_for_line() {
    grep -q -m1 -F -- "$1" < <(timeout 20 tail -n +1 -f "$work/err") || fail "$2"
}

"$wine" "$exe" --simulate --trace >"$work/out" 2>"$work/err" </dev/null &
pid=$!
window=$(timeout 30 xdotool search --sync --name '^Update firmware$' | head -1) ||
    fail "no window named \"Update firmware\""
echo "window $window"

# The window's icon, as wine hands it to X: its 32 x 32 picture is the project's icon
# (packaging/icons/32.png), not the system's default one.
xprop -id "$window" -notype 32c _NET_WM_ICON >"$work/icon" || fail "no _NET_WM_ICON"
pngtopam -alphapam packaging/icons/32.png >"$work/icon.pam"
python3 - "$work/icon" "$work/icon.pam" <<'PY' || fail "the window does not show the project's icon"
import sys
values = [int(v) for v in open(sys.argv[1]).read().partition("=")[2].replace("\n", "").split(",")]
header, _, pixels = open(sys.argv[2], "rb").read().partition(b"ENDHDR\n")
expected = [(a << 24) | (r << 16) | (g << 8) | b
            for r, g, b, a in (pixels[i:i + 4] for i in range(0, 32 * 32 * 4, 4))]
# One picture after another: width, height, then its ARGB pixels.
i = 0
while i + 2 <= len(values):
    w, h = values[i], values[i + 1]
    if (w, h) == (32, 32) and values[i + 2:i + 2 + w * h] == expected:
        sys.exit(0)
    i += 2 + w * h
sys.exit(1)
PY
echo "icon: the project's"

# The colours in the group box's area of the window: one until the group box is drawn.
group_colours() {
    xwd -id "$window" -silent | xwdtopnm 2>/dev/null |
        pnmcut -left 25 -top 54 -width 264 -height 193 | ppmhist -noheader | wc -l
}
# Nothing tells from outside when Init has ended but the group box with "-> Boot" that it
# shows: its area is looked at every 100 ms, at most 20 s.
wait_for_group() {
    local i
    for i in $(seq 200); do
        [ "$(group_colours)" -gt 1 ] && return 0
        sleep 0.1
    done
    fail "Init did not show \"-> Boot\""
}

# The buttons' centres in the client area, as the window lays them out.
[ "$(group_colours)" -eq 1 ] || fail "the group box shows before Init"
xdotool mousemove --window "$window" 61 28 click 1 # Init
wait_for_line "Fpga 2.3 - Firmware 1.31" "Init did not identify the board"
wait_for_group
echo "Init: the board identified, \"-> Boot\" shown"
xdotool mousemove --window "$window" 71 134 click 1 # -> Boot
wait_for_line "Passage en mode Upload OK" "\"-> Boot\" did not put the board into upload mode"
echo "-> Boot: the board in upload mode"

xdotool windowfocus --sync "$window" key alt+F4
code=0
timeout 30 tail --pid="$pid" -f /dev/null || fail "the program did not end after Alt+F4"
wait "$pid" || code=$?
pid=
[ "$code" -eq 0 ] || fail "exit code $code"
# The board's close stops it, after the upload.
sed -n '/Passage en mode Upload OK/,$p' "$work/err" | grep -qF " ** Stop_acquisition **" ||
    fail "the board was not stopped and closed"
[ ! -s "$work/out" ] || fail "unexpected output: $(cat "$work/out")"
echo "closed: exit code 0, the board stopped and closed"

# The layout scaled to the system's DPI (the programs are DPI-aware): at 144 DPI, the
# 583 x 263 client area one and a half times.
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
wineserver -w
"$wine" "$exe" --simulate >"$work/out" 2>"$work/err" </dev/null &
pid=$!
window=$(timeout 30 xdotool search --sync --name '^Update firmware$' | head -1) ||
    fail "no window at 144 DPI"
size=$(xwininfo -id "$window" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}')
xdotool windowfocus --sync "$window" key alt+F4
timeout 30 tail --pid="$pid" -f /dev/null || fail "the program did not end after Alt+F4"
wait "$pid" || true
pid=
"$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
[ "$size" = 875x395 ] || fail "at 144 DPI the window is $size, expected 875x395"
echo "144 DPI: the window $size"
echo "PASS"
