#!/usr/bin/env bash
# Checks the Windows zip of the driver library: the files it holds, and the examples built
# from its copy with MinGW-w64 against what it holds alone, through find_package; the
# identification example then runs on the simulated board under wine.
#   scripts/windows-library-check.sh build-win/r62-update-dev-<version>-win64.zip
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$1
echo "zip: $zip, $(stat -c %s "$zip") bytes"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

dir=build-win/library-check
rm -rf "$dir"
mkdir -p "$dir"
(cd "$dir" && cmake -E tar xf "../../$zip")
top=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
for f in include/r62/driver/vazez8.h include/r62/sim/sim_backend.h lib/libr62_driver.a \
         share/doc/r62-update-dev/html/index.html \
         lib/libr62_sim.a lib/cmake/r62/r62Config.cmake lib/pkgconfig/r62-driver.pc \
         share/doc/r62-update-dev/README.md share/doc/r62-update-dev/copyright \
         share/doc/r62-update-dev/examples/identify.cpp; do
    [ -f "$top/$f" ] || fail "the zip has no $f"
done
[ ! -e "$top/include/r62/driver/frame.h" ] || fail "the zip holds an internal header"
[ ! -e "$top/r62-update.exe" ] || fail "the zip holds the program"

ex=$dir/examples
cp -r "$top/share/doc/r62-update-dev/examples" "$ex"
if ! cmake -S "$ex" -B "$ex/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.toolchain.cmake" \
        -Dr62_DIR="$PWD/$top/lib/cmake/r62" >"$dir/cmake.log" 2>&1 ||
   ! cmake --build "$ex/build" -j2 >>"$dir/cmake.log" 2>&1; then
    cat "$dir/cmake.log" >&2
    fail "the examples do not build against the zip"
fi
# Text-mode output: lines end with CR LF.
out=$(scripts/wine-run.sh "$ex/build/r62-identify.exe" --simulate | tr -d "\r") && code=0 || code=$?
printf '%s\n' "$out" | sed 's/^/  /'
[ "$code" -eq 0 ] || fail "r62-identify.exe --simulate exited with $code"
grep -qx "firmware 1.31" <<<"$out" || fail "r62-identify.exe --simulate read no firmware 1.31"
# The wine server of that prefix goes with the check, before a later script makes the
# prefix afresh.
WINEPREFIX="$PWD/build-win/wineprefix" wineserver -k 2>/dev/null || true
[ "$failed" -eq 0 ] || exit 1
echo "Windows library checks passed"
