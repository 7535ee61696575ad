#!/bin/bash
# A signal that comes once the board has accepted the upload request says that the board
# is in upload mode: SIGTERM while closing the converter after "R62 in Upload mode".
# Usage: signal_in_upload_mode.sh PROGRAM SLOW_CLOSE_SCENARIO
set -u
program=$1
scenario=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

env --default-signal=INT,TERM,HUP "$program" --simulate="$scenario" --boot >"$dir/out" \
    2>"$dir/err" &
pid=$!
# The close sequence waits more than a second for the board's answer to its stop.
for _ in $(seq 400); do
    grep -qsx "R62 in Upload mode" "$dir/out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
sleep 0.2
kill -TERM "$pid"
wait "$pid"
code=$?
expected="r62-update: interrupted while closing the converter: the board is in upload mode"
why=""
((code == 143)) || why="exit code $code, expected 143"
[[ $(cat "$dir/err") == "$expected" ]] || why+="${why:+; }stderr is not \"$expected\""
if [[ -n $why ]]; then
    echo "FAIL SIGTERM in upload mode: $why"
    sed 's/^/  stderr: /' "$dir/err"
    exit 1
fi
echo "ok   SIGTERM in upload mode"
