#!/bin/sh
# A scenario file whose name is not UTF-8 opens, and a missing one is named escaped.
# $1: r62-update, $2: a scenario file, $3: what --init prints on it.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(printf '%s/caf\351.json' "$dir")
cp "$2" "$name"
QT_QPA_PLATFORM=offscreen "$1" --simulate="$name" --init >"$dir/out"
cmp "$dir/out" "$3"
code=0
QT_QPA_PLATFORM=offscreen "$1" --simulate="$(printf '%s/gone\351.json' "$dir")" --init \
    2>"$dir/err" || code=$?
test "$code" = 1
grep -qF "/gone\\xe9.json: cannot be opened: No such file or directory" "$dir/err"
