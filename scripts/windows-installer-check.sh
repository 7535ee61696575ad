#!/usr/bin/env bash
# Checks the installer scripts/build-windows.sh built, in a wine prefix of its own
# (build-win/wineprefix-installer, made afresh): a silent installation puts the program,
# its Start-menu entry and its Add/Remove Programs key in place; the installed
# r62-update.exe runs the simulated board's Init and "-> Boot"; a silent uninstallation
# leaves none of them behind, nor a temporary folder; /D= with spaces, quoted or not,
# installs there, and uninstalling takes away the folders the installation made.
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
# The uninstaller ran from a copy of itself in a folder of its own under %TEMP%.
temp_left() { find "$WINEPREFIX/drive_c/users" -path '*/Temp/~nsu*' | grep -q .; }
check "no temporary folder left" eval '! temp_left'

# /D= into a folder with spaces whose parents are not there yet: quoted, as a command line
# made from one argument has it, and unquoted as the last thing on the line. Uninstalling
# takes away the folders the installation made.
parent="$WINEPREFIX/drive_c/New Line"
for form in quoted unquoted; do
    if [ $form = quoted ]; then
        "$wine" "$setup" /S '/D=C:\New Line\station 7\r62-update' </dev/null || true
    else
        "$wine" "$setup" /S '/D=C:\New' 'Line\station' '7\r62-update' </dev/null || true
    fi
    wineserver -w
    check "/D= $form: installed into the folder with spaces" \
        test -f "$parent/station 7/r62-update/r62-update.exe"
    check "/D= $form: nothing in the default folder" test ! -e "$folder"
    "$wine" 'C:\New Line\station 7\r62-update\uninstall.exe' /S </dev/null || true
    wineserver -w
    check "/D= $form: the folders it made gone" test ! -e "$parent"
    check "/D= $form: no temporary folder left" eval '! temp_left'
    rm -rf "$parent" "$folder"
done
exit $failed
