#!/usr/bin/env bash
# Plants one fault at a time in the libftdi backend or the link layer, builds, runs
# scripts/usb-e2e.sh and expects it to fail; then puts the source back. Ends with a
# table of the faults and the checks that caught them, and exits 1 when one was not
# caught. Each run of the harness takes a minute and a half or more.
#
# Usage: scripts/plant-faults.sh [NUMBER...]     (all faults when none is given)
# BUILD_DIR as for scripts/usb-e2e.sh. The tree must have no changes to the planted files.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=$build/plant-faults
mkdir -p "$out"

# Each fault: a title, the file, the text it replaces and the text put in its place.
titles=()
files=()
olds=()
news=()
fault() {
    titles+=("$1")
    files+=("$2")
    olds+=("$3")
    news+=("$4")
}
fault "latency timer 16 ms" d2xx/libftdi_backend.h \
    "uint8_t latency_ms = 1;" \
    "uint8_t latency_ms = 16;"
fault "latency timer not set" d2xx/libftdi_backend.cpp \
    "if (ftdi_set_latency_timer(d.ftdi, options_.latency_ms) < 0) {" \
    "if (false) {"
fault "baud rate 10 % low" d2xx/libftdi_backend.cpp \
    "ftdi_set_baudrate(d->ftdi, static_cast<int>(baud))" \
    "ftdi_set_baudrate(d->ftdi, static_cast<int>(baud / 10 * 9))"
fault "no re-attach of ftdi_sio at close" d2xx/libftdi_backend.cpp \
    "d.ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;" \
    "d.ftdi->module_detach_mode = AUTO_DETACH_SIO_MODULE;"
fault "RX purge that leaves our ring buffer" d2xx/libftdi_backend.cpp \
    "            d->ring.Clear();" \
    ""
fault "FT_Read that does not consume" d2xx/libftdi_backend.cpp \
    "        head_ = (head_ + n) % bytes_.size();
        size_ -= n;" \
    ""
fault "status bytes stripped from the first 64-byte packet of a transfer only" \
    d2xx/libftdi_backend.cpp \
    "for (int at = 0; at < got; at += static_cast<int>(packet)) {
            int end = std::min(got, at + static_cast<int>(packet));" \
    "for (int at = 0; at < std::min(got, 1); at += static_cast<int>(packet)) {
            int end = got;"
fault "the link layer's RX purge sent as a TX purge" link/d2xx_unit.cpp \
    "FT_Purge(LinkHandle.load(), FT_PURGE_RX)" \
    "FT_Purge(LinkHandle.load(), FT_PURGE_TX)"

picked=("$@")
[ ${#picked[@]} -gt 0 ] || picked=($(seq 1 ${#titles[@]}))

for f in $(printf '%s\n' "${files[@]}" | sort -u); do
    git diff --quiet -- "$f" || { echo "$f has changes of its own: commit or stash them first"; exit 2; }
done
planted=""
restore() {
    [ -n "$planted" ] && git checkout -q -- "$planted"
    planted=""
}
trap restore EXIT INT TERM

# Replaces the one occurrence of OLD in FILE by NEW; fails when OLD is not there once.
plant() { # FILE OLD NEW
    python3 - "$@" <<'EOF'
import sys
path, old, new = sys.argv[1:4]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(f"{path}: the text to replace occurs {text.count(old)} times")
open(path, "w").write(text.replace(old, new))
EOF
}

summary=$out/summary.txt
: >"$summary"
missed=0
for n in "${picked[@]}"; do
    i=$((n - 1))
    title=${titles[$i]}
    echo "::: fault $n: $title (${files[$i]})"
    planted=${files[$i]}
    plant "${files[$i]}" "${olds[$i]}" "${news[$i]}"
    git diff --stat -- "${files[$i]}" | tail -n 1
    log=$out/fault-$n.log
    start=$(date +%s)
    set +e
    scripts/usb-e2e.sh >"$log" 2>&1
    rc=$?
    set -e
    restore
    caught_by=$(sed -n '/^::: usb-e2e summary/,$p' "$log" | grep -E '^   [a-z-]+ FAIL|^RESULT .* FAIL' |
        sed -E 's/^   ([a-z-]+) FAIL.*/\1/; s/^RESULT ([a-z-]+) FAIL.*/\1/' |
        sort -u | paste -sd, - | sed 's/,/, /g')
    if [ $rc -eq 1 ] && [ -n "$caught_by" ]; then
        verdict="caught by $caught_by"
    elif [ $rc -eq 1 ]; then
        verdict="caught (the harness failed; see $log)"
    else
        verdict="NOT caught (harness exit $rc)"
        missed=$((missed + 1))
    fi
    line="| $n | $title | $verdict | $(($(date +%s) - start)) s |"
    echo "$line"
    echo "$line" >>"$summary"
done
# The binaries back as the tree has them.
cmake --build "$build" --target r62-update r62_usb_probe >/dev/null

echo
echo "| # | planted fault | outcome | run |"
echo "|---|---|---|---|"
cat "$summary"
[ $missed -eq 0 ]
