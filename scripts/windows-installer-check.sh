#!/usr/bin/env bash
# Checks the installer scripts/build-windows.sh built, in a wine prefix of its own
# (build-win/wineprefix-installer, made afresh): a silent installation puts the program,
# its Start-menu entry and its Add/Remove Programs key in place; the installed
# r62-update.exe runs the simulated board's Init and "-> Boot"; a silent uninstallation
# leaves none of them behind.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
setup="$PWD/build-win/r62-update-$version-setup.exe"
[ -f "$setup" ] || { echo "missing $setup: run scripts/build-windows.sh" >&2; exit 1; }

source scripts/lib/wine.sh
wine_env "$PWD/build-win/wineprefix-installer"
export LC_ALL=C
# winemenubuilder would copy the Start-menu entry into this desktop's menus.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
rm -rf "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
"$wine" wineboot --init >/dev/null 2>&1
wineserver -w

folder="$WINEPREFIX/drive_c/Program Files/r62-update"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/r62-update.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\r62-update'
failed=0
check() { # what, then the command that must succeed
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}
key_present() { "$wine" reg query "$key" /reg:64; }
key_absent() { ! "$wine" reg query "$key" /reg:64; }

"$wine" "$setup" /S </dev/null
wineserver -w
check "installed r62-update.exe" test -f "$folder/r62-update.exe"
check "installed uninstall.exe" test -f "$folder/uninstall.exe"
check "Start-menu entry" test -f "$shortcut"
# It opens the window's program when there is one.
program=r62-update.exe
[ -f build-win/stage/r62-update-window.exe ] && program=r62-update-window.exe
opens() { strings -a -el "$shortcut" | grep -qF 'C:\Program Files\r62-update\'"$program"; }
check "Start-menu entry opens $program" opens
check "Add/Remove Programs key" key_present

out=$(mktemp) err=$(mktemp) expected=$(mktemp)
trap 'wineserver -k 2>/dev/null || true; rm -f "$out" "$err" "$expected"' EXIT
set +e
"$wine" 'C:\Program Files\r62-update\r62-update.exe' --simulate --boot >"$out" 2>"$err" </dev/null
rc=$?
set -e
wineserver -w
check "--simulate --boot exits with 0 (got $rc)" test "$rc" -eq 0
printf '%s\n' 'Firmware 1.31' '' 'device Type 00000009' 'device Id 04036015' \
    'description R62 FT-X USB' 's/n R62SIM01' 'driver version 135720' 'R62 in Upload mode' \
    >"$expected"
check "--simulate --boot output" cmp "$expected" "$out"
check "--simulate --boot writes nothing on stderr" test ! -s "$err"

# The uninstaller copies itself away and starts the copy: the server's end is the copy's.
"$wine" 'C:\Program Files\r62-update\uninstall.exe' /S </dev/null
wineserver -w
check "install folder gone" test ! -e "$folder"
check "Start-menu entry gone" test ! -e "$shortcut"
check "Add/Remove Programs key gone" key_absent
if [ -e "$folder" ]; then
    echo "left in the install folder:"
    (cd "$folder" && find . -mindepth 1)
fi
exit $failed
