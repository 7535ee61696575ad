#!/usr/bin/env bash
# Runs every scenario in docs/scenarios/ with --list, --init and --boot through the Linux
# build's r62-update (build/) and through r62-update.exe under wine (build-win/), and
# compares stdout, stderr and the exit code byte for byte. Prints a markdown table; fails
# on any difference, showing it.
#   LINUX_BUILD, WINDOWS_BUILD: the build folders (build, build-win).
set -euo pipefail
cd "$(dirname "$0")/.."
linux_exe=${LINUX_BUILD:-build}/app/r62-update
windows_exe=${WINDOWS_BUILD:-build-win}/app/r62-update.exe
for exe in "$linux_exe" "$windows_exe"; do
    [ -x "$exe" ] || { echo "missing $exe: build it first" >&2; exit 1; }
done

export LC_ALL=C
unset DISPLAY WAYLAND_DISPLAY
source scripts/lib/wine.sh
wine_env "$PWD/${WINDOWS_BUILD:-build-win}/wineprefix-differential"
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# One prefix and one server for the whole table.
if [ ! -d "$WINEPREFIX" ]; then
    scripts/wine-run.sh wineboot --init >/dev/null 2>&1
    wineserver -w
fi
wineserver -p

echo "| scenario | option | exit code (Linux) | exit code (wine) | equal |"
echo "|---|---|---|---|---|"
different=0
for scenario in docs/scenarios/*.json; do
    name=$(basename "$scenario" .json)
    for option in --list --init --boot; do
        run="$work/$name$option"
        mkdir -p "$run/linux" "$run/wine"
        set +e
        "$linux_exe" --simulate="$scenario" "$option" >"$run/linux/stdout" 2>"$run/linux/stderr"
        echo $? >"$run/linux/exit"
        scripts/wine-run.sh "$windows_exe" --simulate="$scenario" "$option" \
            >"$run/wine/stdout" 2>"$run/wine/stderr"
        echo $? >"$run/wine/exit"
        set -e
        if diff -r -q "$run/linux" "$run/wine" >/dev/null; then
            equal=yes
        else
            equal=NO
            different=1
        fi
        echo "| $name | $option | $(cat "$run/linux/exit") | $(cat "$run/wine/exit") | $equal |"
    done
done

# --json and --record: the same lines on both, but for what differs from run to run.
normalize() {
    python3 -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    value = json.loads(line)
    for key in ("run_id", "start", "duration_ms", "station"):
        value.pop(key, None)
    print(json.dumps(value, sort_keys=True))' "$1"
}
echo
echo "| scenario | option | --json and --record equal |"
echo "|---|---|---|"
for scenario in docs/scenarios/*.json; do
    name=$(basename "$scenario" .json)
    for option in --list --init --boot; do
        run="$work/json-$name$option"
        mkdir -p "$run/linux" "$run/wine"
        set +e
        (cd "$run/linux" && "$OLDPWD/$linux_exe" --simulate="$OLDPWD/$scenario" "$option" --json \
            --record=record.jsonl >stdout 2>stderr)
        (cd "$run/wine" && "$OLDPWD/scripts/wine-run.sh" "$OLDPWD/$windows_exe" \
            --simulate="$OLDPWD/$scenario" "$option" --json --record=record.jsonl >stdout 2>stderr)
        set -e
        equal=yes
        for side in linux wine; do
            for f in stdout record.jsonl; do
                normalize "$run/$side/$f" >"$run/$side/$f.normal" 2>&1 || equal=NO
                rm "$run/$side/$f"
            done
        done
        diff -r -q "$run/linux" "$run/wine" >/dev/null || equal=NO
        [ $equal = yes ] || different=1
        echo "| $name | $option | $equal |"
    done
done

if [ $different -ne 0 ]; then
    echo
    for run in "$work"/*; do
        diff -r -q "$run/linux" "$run/wine" >/dev/null && continue
        echo "## $(basename "$run")"
        for f in exit stdout stderr; do
            # Carriage returns shown, as a text mode stream would add them.
            diff -u --label "linux/$f" --label "wine/$f" "$run/linux/$f" "$run/wine/$f" |
                sed 's/\r/<CR>/g' || true
        done
    done
    exit 1
fi
