#!/bin/bash
# Signals in a station loop and during the command after --: between boards the run
# ends at once, during a board as a single run does, and a command under way is ended
# with it.
# Usage: station_signals.sh PROGRAM CLI_DIR
set -u
program=$1
cli=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

start() {
    rm -f "$dir/out" "$dir/err"
    env --default-signal=INT,TERM,HUP "$program" "$@" >"$dir/out" 2>"$dir/err" &
    pid=$!
}

source "$(dirname "$0")/wait_for_line.sh"

check() {
    local name=$1 expected_code=$2 code=$3 line=$4
    local why=""
    ((code == expected_code)) || why="exit code $code, expected $expected_code"
    grep -qxF -- "$line" "$dir/err" || why+="${why:+; }no stderr line \"$line\""
    if [[ -n $why ]]; then
        echo "FAIL $name: $why"
        sed 's/^/  stderr: /' "$dir/err"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# Between boards: nothing comes for ten minutes.
start --simulate="$cli/later-board.json" --wait --boot
wait_for_line err '^Waiting for a board'
kill -INT "$pid"
wait "$pid"
check "SIGINT between boards" 130 $? "r62-update: interrupted while waiting for a board"

# During a board: its upload answer takes 1.6 s.
start --simulate="$cli/slow-upload.json" --wait --boot
wait_for_line out '^driver version'
sleep 0.3
kill -TERM "$pid"
wait "$pid"
check "SIGTERM during a board" 143 $? \
    "r62-update: interrupted while waiting for the board's answer to the upload request: the board may already be in upload mode"

# During the command: it is ended with the run.
start --simulate --boot -- sh -c 'echo $$ >"$0"; exec sleep 60' "$dir/command.pid"
wait_for_line out '^R62 in Upload mode'
for _ in $(seq 400); do [[ -s $dir/command.pid ]] && break; sleep 0.05; done
kill -HUP "$pid"
wait "$pid"
check "SIGHUP during the command" 129 $? \
    "r62-update: interrupted while the command after -- ran: it was ended; the board is in upload mode"
command=$(cat "$dir/command.pid" 2>/dev/null)
for _ in $(seq 100); do kill -0 "$command" 2>/dev/null || break; sleep 0.05; done
if [[ -z $command ]] || kill -0 "$command" 2>/dev/null; then
    echo "FAIL the command (PID ${command:-none}) outlived the run"
    failures=$((failures + 1))
else
    echo "ok   the command ended with the run"
fi
exit $((failures > 0))
