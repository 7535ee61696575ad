#!/usr/bin/env bash
# What the Windows programs carry and how they write, under wine: both programs have a
# resource section with the manifest (common controls 6, DPI awareness, the UTF-8 code
# page), the project's icon and the version information; a console shows UTF-8 text as
# its characters; a failed write names the system's reason. Needs build-win/
# (scripts/build-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh icoutils binutils-mingw-w64-x86-64 wine wine64 util-linux
exe=build-win/app/r62-update.exe
window=build-win/app/r62-update-window.exe
[ -f "$exe" ] && [ -f "$window" ] || { echo "FAIL: build it first: scripts/build-windows.sh" >&2; exit 1; }
source scripts/lib/wine.sh
wine_env "$PWD/build-win/wineprefix-output"
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
check() { # name, then the reason it failed or nothing
    if [ -n "$2" ]; then
        echo "FAIL $1: $2"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

for program in "$exe" "$window"; do
    name=$(basename "$program")
    why=""
    x86_64-w64-mingw32-objdump -h "$program" | grep -q ' \.rsrc ' || why="no resource section"
    wrestool -l "$program" >"$work/resources"
    for type in "type=group_icon" "type=version" "--type=24 --name=1"; do
        grep -q -- "$type" "$work/resources" || why+="${why:+; }no resource $type"
    done
    wrestool -x --raw --type=24 --name=1 "$program" >"$work/manifest"
    for setting in 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
        '<dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true</dpiAware>' \
        '>UTF-8</activeCodePage>'; do
        grep -qF -- "$setting" "$work/manifest" || why+="${why:+; }the manifest lacks $setting"
    done
    # The icon is the project's: its 256-pixel picture is packaging/icons/256.png.
    wrestool -x --type=group_icon "$program" >"$work/icon.ico"
    icotool -x --width=256 -o "$work/icon256.png" "$work/icon.ico" 2>/dev/null || true
    cmp -s "$work/icon256.png" packaging/icons/256.png || why+="${why:+; }not the project's icon"
    wrestool -x --raw --type=version "$program" | tr -d '\0' | grep -q "ProductName.*r62-update" ||
        why+="${why:+; }no product name in the version information"
    check "$name: manifest, icon, version information" "$why"
done

"$wine" wineboot --init >/dev/null 2>&1
wineserver -w
# A console: wine gives a program started on a terminal a console there. "été" arrives
# as UTF-8, not as the code page 437 reading of its bytes ("├⌐t├⌐").
LANG=C.UTF-8 timeout 60 script -qec "$wine $exe --simulate=tests/cli/crafted-texts.json --init" \
    /dev/null </dev/null >"$work/console" || true
why=""
grep -q "description Capteur été" "$work/console" || why="no \"été\" on the console"
! grep -q "├⌐" "$work/console" || why+="${why:+; }the bytes shown in code page 437"
check "a console shows the characters" "$why"
# A pipe or a file keeps the bytes, as on Linux.
"$wine" "$exe" --simulate=tests/cli/crafted-texts.json --init >"$work/file" 2>/dev/null </dev/null
cmp -s "$work/file" tests/cli/crafted-texts.out && why="" || why="the file's bytes differ"
check "a file keeps the bytes" "$why"

# A write that fails names the system's reason.
for where in full closed; do
    case $where in
    full) "$wine" "$exe" --simulate --boot >/dev/full 2>"$work/err" </dev/null && code=0 || code=$? ;;
    closed) "$wine" "$exe" --simulate --boot >&- 2>"$work/err" </dev/null && code=0 || code=$? ;;
    esac
    why=""
    [ "$code" -eq 1 ] || why="exit code $code, expected 1"
    grep -qE '^r62-update: write error: [^ ].+$' "$work/err" ||
        why+="${why:+; }no reason after \"write error\": $(tail -n 1 "$work/err")"
    check "stdout $where: the write error's reason" "$why"
done
exit $((failures > 0))
