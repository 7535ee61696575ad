#!/usr/bin/env bash
# Runs a cross-built program under wine, in the prefix build-win/wineprefix (made on first
# use) unless WINEPREFIX names another; quiet, without the .NET and HTML runtimes.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source "$here/scripts/lib/wine.sh"
wine_env "${WINEPREFIX:-$here/build-win/wineprefix}" keep
# The program's output goes through files: wine's own helper processes, which outlive the
# program, would otherwise hold the caller's pipes open.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"$wine" "$@" >"$out" 2>"$err" </dev/null
rc=$?
# A failure with no output at all is wine's own (the program never reached its main, whose
# runs always print): start it once more, and say so.
if [ $rc -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ] && [ -z "${R62_WINE_NO_RETRY:-}" ]; then
    echo "wine-run: $1 ended with $rc before printing anything; running it again" >&2
    "$wine" "$@" >"$out" 2>"$err" </dev/null
    rc=$?
fi
cat "$out"
cat "$err" >&2
exit $rc
