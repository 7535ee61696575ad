#!/bin/bash
# SIGTERM, SIGINT and SIGHUP during the wait for the board's upload answer: exit code
# 128 + the signal's number, the line that says what the run was doing, and the
# converter closed (the trace shows the status FT_Close gave).
# Usage: signals.sh boot PROGRAM SLOW_UPLOAD_SCENARIO      the headless run
#        signals.sh window WINDOW_PROGRAM SLOW_UPLOAD_SCENARIO   the window (needs a display)
set -u
mode=$1
program=$2
scenario=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0
# The window needs the display, whatever platform the environment names.
unset=()
[[ $mode == window ]] && unset=(-u QT_QPA_PLATFORM -u WAYLAND_DISPLAY)

# Starts the run in the background with the signals at their default (a shell starts
# background commands with SIGINT ignored), stdout and stderr to files.
start() {
    rm -f "$dir/out" "$dir/err"
    env --default-signal=INT,TERM,HUP "${unset[@]}" "$program" --simulate="$scenario" --boot --trace "$@" \
        >"$dir/out" 2>"$dir/err" &
    pid=$!
}

source "$(dirname "$0")/wait_for_line.sh"

check() {
    local name=$1 expected_code=$2 code=$3
    shift 3
    local why=""
    ((code == expected_code)) || why="exit code $code, expected $expected_code"
    for line in "$@"; do
        grep -qxF -- "$line" "$dir/err" || why+="${why:+; }no stderr line \"$line\""
    done
    grep -q "R62 in Upload mode\|Passage en mode Upload" "$dir/out" "$dir/err" &&
        why+="${why:+; }the run went on"
    if [[ -n $why ]]; then
        echo "FAIL $name: $why"
        sed 's/^/  stderr: /' "$dir/err"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

upload="r62-update: interrupted while waiting for the board's answer to the upload request: the board may already be in upload mode"
for row in TERM:15 INT:2 HUP:1; do
    name=${row%%:*}
    number=${row#*:}
    # The upload request goes out right after the memo is written, after the board is
    # identified; the board's answer then takes 1.6 s.
    if [[ $mode == window ]]; then
        start --screenshot="$dir/shot.png"
        wait_for_line err '^Fpga '
        # The window reads the firmware version again before "-> Boot".
        pause=0.8
    else
        start
        wait_for_line out '^driver version'
        pause=0.3
    fi
    sleep "$pause"
    kill -"$name" "$pid"
    wait "$pid"
    check "$mode, SIG$name during the upload wait" $((128 + number)) $? "$upload" \
        "signal $number: FT_Close 4"
done
exit $((failures > 0))
