# Sourced by the scripts that run r62-update in the background ($pid, output in $dir).
# wait_for_line FILE PATTERN: waits at most 20 s for a line of $dir/FILE that matches,
# while the run is alive.
wait_for_line() {
    for _ in $(seq 400); do
        grep -qs "$2" "$dir/$1" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
