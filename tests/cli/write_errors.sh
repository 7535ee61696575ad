#!/bin/bash
# A write to stdout or stderr that fails fails the run: exit code 1, and the reason on
# stderr while stderr can take it. Usage: write_errors.sh PROGRAM
set -u
program=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
failures=0

# Runs the program with stdout as `where` says; stderr goes to $err.
run() {
    local where=$1
    shift
    case $where in
    full) "$program" "$@" >/dev/full 2>"$err" ;;
    closed) "$program" "$@" >&- 2>"$err" ;;
    pipe)
        # A pipe whose reader is gone, with SIGPIPE ignored: writes fail with EPIPE.
        (
            trap '' PIPE
            exec 3> >(exit 0)
            wait $!
            "$program" "$@" >&3 2>"$err"
        )
        ;;
    stderr_full) "$program" "$@" >/dev/null 2>/dev/full ;;
    esac
}

declare -A reason=([full]="No space left on device" [closed]="Bad file descriptor"
    [pipe]="Broken pipe")
# --list writes to stderr too.
rows=(
    "full|--simulate --boot" "closed|--simulate --boot" "pipe|--simulate --boot"
    "full|--simulate --list" "closed|--simulate --list" "pipe|--simulate --list"
    "stderr_full|--simulate --list"
    "full|--help" "closed|--help" "pipe|--help"
    "full|--version" "closed|--version" "pipe|--version"
)
for row in "${rows[@]}"; do
    where=${row%%|*}
    args=${row#*|}
    : >"$err"
    # shellcheck disable=SC2086
    run "$where" $args
    code=$?
    why=""
    ((code == 1)) || why="exit code $code, expected 1"
    if [[ $where != stderr_full ]]; then
        expected="r62-update: write error: ${reason[$where]}"
        [[ $(tail -n 1 "$err") == "$expected" ]] || why+="${why:+; }stderr does not end with \"$expected\""
    fi
    if [[ -n $why ]]; then
        echo "FAIL $args, stdout $where: $why"
        sed 's/^/  stderr: /' "$err"
        failures=$((failures + 1))
    else
        echo "ok   $args, stdout $where"
    fi
done
exit $((failures > 0))
