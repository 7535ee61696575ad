#!/usr/bin/env bash
# Builds the Debian package and checks it as a packager would: lintian with no error or
# warning, the files it holds, the program run from an unpacked copy, the manual page
# rendered, the desktop entry and the AppStream metadata validated.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/deps.sh lintian help2man appstream librsvg2-bin man-db desktop-file-utils
scripts/deps.sh doxygen

build=${BUILD_DIR:-build}
# The development package's interface reference.
cmake --preset tests -B "$build" -DR62_REFERENCE=ON >/dev/null
cmake --build "$build"
rm -f "$build"/r62-update_*.deb
rm -f "$build"/libr62-dev_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/r62-update_*.deb)
deb=${debs[0]}
echo "package: $deb, $(stat -c %s "$deb") bytes, installed size $(dpkg-deb -f "$deb" Installed-Size) KiB"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

echo "--- lintian"
lintian --fail-on error,warning "$deb" 2> >(grep -v "running with root privileges" >&2) ||
    fail "lintian reports errors or warnings"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
doc=usr/share/doc/r62-update
for f in usr/bin/r62-update usr/lib/r62-update/r62-update-window \
         usr/share/man/man1/r62-update.1.gz $doc/copyright $doc/changelog.gz \
         $doc/README.md $doc/docs/scenarios.md $doc/docs/real-converters.md \
         $doc/docs/scenarios/default.json usr/share/applications/r62-update.desktop \
         usr/lib/udev/rules.d/70-r62-update-ftdi.rules \
         usr/share/icons/hicolor/scalable/apps/r62-update.svg; do
    [ -f "$root/$f" ] || fail "the package has no /$f"
done
for size in 16 22 24 32 48 64 128 256; do
    png=usr/share/icons/hicolor/${size}x${size}/apps/r62-update.png
    [ "$(file -b "$root/$png" 2>/dev/null | cut -d, -f2)" = " $size x $size" ] ||
        fail "/$png is not a $size x $size PNG"
done

echo "--- the installed program, --simulate --boot"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
      "$root/usr/bin/r62-update" --simulate --boot) && code=0 || code=$?
[ "$code" -eq 0 ] || fail "--simulate --boot exited with $code"
diff -u tests/cli/boot_default.out <(printf '%s\n' "$out") || fail "--simulate --boot printed other lines"
printf '%s\n' "$out"

echo "--- man -l"
page=$root/usr/share/man/man1/r62-update.1.gz
rendered=$(MANWIDTH=80 man --warnings=w -l "$page" 2>"$root/man.err") || fail "man -l failed"
[ ! -s "$root/man.err" ] || { cat "$root/man.err" >&2; fail "man -l warns"; }
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES \
               "SEE ALSO"; do
    grep -qx "$heading" <<<"$rendered" || fail "the manual page has no $heading section"
done
head -n 12 <<<"$rendered"

echo "--- desktop entry and AppStream metadata"
desktop-file-validate "$root/usr/share/applications/r62-update.desktop" || fail "desktop entry"
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/r62-update.desktop")
[ -f "$root/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || fail "no icon named \"$icon\""
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml || fail "AppStream"

echo "--- the development package"
devs=("$build"/libr62-dev_*.deb)
lintian --fail-on error,warning "${devs[0]}" 2> >(grep -v "running with root privileges" >&2) ||
    fail "lintian reports errors or warnings on the development package"
scripts/library-check.sh "$build" "$deb" "${devs[0]}" || fail "the development package"

[ "$failed" -eq 0 ] || exit 1
echo "package checks passed"
