#!/bin/bash
# A reader that goes away is a write error, never SIGPIPE: exit code 1, the write-error
# line last on stderr, and the converter closed as usual first (the trace shows the
# close sequence after the upload answer). SIGPIPE is at its default here, as in a
# terminal. Usage: broken_pipe.sh PROGRAM SLOW_UPLOAD_SCENARIO
set -u
program=$1
scenario=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

report() {
    if [[ -n $2 ]]; then
        echo "FAIL $1: $2"
        sed 's/^/  stderr: /' "$dir/err"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

# `--boot | head -1`: head has gone by the time the board answers the upload request
# (the slow board takes more than a second over it).
env --default-signal=PIPE "$program" --simulate="$scenario" --boot --trace 2>"$dir/err" |
    head -n 1 >"$dir/out"
codes=("${PIPESTATUS[@]}")
why=""
((codes[0] == 1)) || why="exit code ${codes[0]}, expected 1"
[[ $(cat "$dir/out") == "Firmware 1.31" ]] || why+="${why:+; }head read \"$(cat "$dir/out")\""
[[ $(tail -n 1 "$dir/err") == "r62-update: write error: Broken pipe" ]] ||
    why+="${why:+; }stderr does not end with the write error"
# The close sequence's stop comes after the upload answer.
sed -n '/^Passage en mode Upload OK$/,$p' "$dir/err" | grep -q '^vidage de' ||
    why+="${why:+; }no close sequence after the upload answer"
report "--boot | head -1" "$why"

# A pipe whose reader is gone before the first write.
for args in "--simulate --list" "--simulate --boot" "--help"; do
    (
        exec 3> >(exit 0)
        wait $!
        # shellcheck disable=SC2086
        exec env --default-signal=PIPE "$program" $args >&3 2>"$dir/err"
    )
    code=$?
    why=""
    ((code == 1)) || why="exit code $code, expected 1"
    [[ $(tail -n 1 "$dir/err") == "r62-update: write error: Broken pipe" ]] ||
        why+="${why:+; }stderr does not end with the write error"
    report "$args into a pipe without a reader" "$why"
done
exit $((failures > 0))
