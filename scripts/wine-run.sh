#!/usr/bin/env bash
# Runs a cross-built program under wine, in the prefix build-win/wineprefix (made on first
# use) unless WINEPREFIX names another; quiet, without the .NET and HTML runtimes.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build-win/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
# The program's output goes through files: wine's own helper processes, which outlive the
# program, would otherwise hold the caller's pipes open.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err" </dev/null
rc=$?
cat "$out"
cat "$err" >&2
exit $rc
