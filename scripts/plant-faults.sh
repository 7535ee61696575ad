#!/usr/bin/env bash
# Plants one fault at a time in the libftdi backend or the link layer, builds, runs
# scripts/usb-e2e.sh and expects it to fail; then puts the source back. Ends with a
# table of the faults and the checks that caught them, and exits 1 when one was not
# caught. Each run of the harness takes a minute and a half or more.
#
# Faults 9 and on were planted after the harness had caught 1 to 8, without looking at
# its checks first: each names the parts of the harness that concern it (R62_E2E_ONLY).
# They go to the unit suite first (ctest), as CI runs it first; only a fault the unit
# suite misses goes on to the harness, which must fail.
#
# With R62_PLANT_HARNESS=1 those go to the harness alone, to see its checks fail too.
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
parts=() # empty: the whole harness, no unit suite
fault() {
    titles+=("$1")
    files+=("$2")
    olds+=("$3")
    news+=("$4")
    parts+=("${5:-}")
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

fault "libftdi: the baud rate not sent again when it is the one sent last (lost at the next open)" \
    d2xx/libftdi_backend.cpp \
    "    return ftdi_set_baudrate(d->ftdi, static_cast<int>(baud)) < 0 ? FT_IO_ERROR : FT_OK;" \
    "    static ULONG sent = 0;
    if (baud == sent) return FT_OK;
    sent = baud;
    return ftdi_set_baudrate(d->ftdi, static_cast<int>(baud)) < 0 ? FT_IO_ERROR : FT_OK;" tool
fault "link layer: the baud rate not set again when the line state holds it already" link/d2xx_unit.cpp \
    "    return Checked(\"FT_SetBaudRate\",
                   Contained([] { return FT_SetBaudRate(LinkHandle.load(), LineBaud); }));" \
    "    static uint32_t sent = 0;
    if (LineBaud == sent) return FT_OK;
    sent = LineBaud;
    return Checked(\"FT_SetBaudRate\",
                   Contained([] { return FT_SetBaudRate(LinkHandle.load(), LineBaud); }));" tool
fault "vendor glue: the latency timer set at the first open only" d2xx/vendor_backend.cpp \
    "    if (st == FT_OK && handle) {" \
    "    static bool once = false;
    if (st == FT_OK && handle && !once) {
        once = true;" tool
fault "libftdi: the reader queues input without waking the waits" d2xx/libftdi_backend.cpp \
    "            if (pushed) platform::NotifyWaiters();" \
    "            (void)pushed;" roundtrip
fault "vendor glue: the library's receive event never wakes the waits" d2xx/vendor_backend.cpp \
    "event.Watch([this] { return !stop.load(); }, [] { platform::NotifyWaiters(); });" \
    "event.Watch([this] { return !stop.load(); }, [] {});" roundtrip
fault "libftdi: the driver version with its minor and micro numbers swapped" d2xx/libftdi_backend.cpp \
    "    return byte(v.major) << 16 | byte(v.minor) << 8 | byte(v.micro);" \
    "    return byte(v.major) << 16 | byte(v.micro) << 8 | byte(v.minor);" tool
fault "libftdi: the converter's strings read into a 16-byte buffer (cut at 15)" d2xx/libftdi_backend.cpp \
    "    unsigned char buf[256];
    int n = libusb_get_string_descriptor" \
    "    unsigned char buf[16];
    int n = libusb_get_string_descriptor" texts
fault "vendor glue: the description cut to the serial number's size" d2xx/vendor_backend.cpp \
    "    return get_device_info_(handle, type, id, serial, description, dummy);" \
    "    const FT_STATUS st = get_device_info_(handle, type, id, serial, description, dummy);
    if (st == FT_OK && description) description[kSerialSize - 1] = 0;
    return st;" texts
fault "libftdi: the ring read one byte off where it wraps" d2xx/libftdi_backend.cpp \
    "        std::memcpy(out + first, bytes_.data(), n - first);" \
    "        std::memcpy(out + first, bytes_.data() + (n > first ? 1 : 0), n - first);" volume
fault "libftdi: a long write sends its first chunk again in place of each next one" \
    d2xx/libftdi_backend.cpp \
    "                                      bytes + done, chunk, &sent, d->write_timeout_ms);" \
    "                                      bytes, chunk, &sent, d->write_timeout_ms);" volume
fault "driver scan: a converter without a board left open" driver/connection.cpp \
    "        Close_Link();
        // What this converter's board still owes cannot reach the next converter." \
    "        if (result >= 0) Close_Link();
        // What this converter's board still owes cannot reach the next converter." scan
fault "libftdi: the status bytes taken out every 64 bytes whatever the chip's packet size" \
    d2xx/libftdi_backend.cpp \
    "    d.packet = d.ftdi->max_packet_size > 2 ? d.ftdi->max_packet_size : 64;" \
    "    d.packet = 64;" volume
fault "driver: the line's RX purge sent before the line settings, not after" driver/vazez8.cpp \
    "    Set_Link_Baud();
    Set_Link_Characteristics();
    Set_Link_Flow();
    Purge_Link_Rx();" \
    "    Purge_Link_Rx();
    Set_Link_Baud();
    Set_Link_Characteristics();
    Set_Link_Flow();" tool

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
    unit_failed=""
    if [ -n "${parts[$i]}" ] && [ -z "${R62_PLANT_HARNESS:-}" ]; then
        # The unit suite first, as CI runs it.
        set +e
        cmake --build "$build" >"$out/fault-$n.build.log" 2>&1 &&
            ctest --test-dir "$build" -j4 >"$out/fault-$n.unit.log" 2>&1
        urc=$?
        set -e
        if [ $urc -ne 0 ]; then
            unit_failed=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (.*)$/\1/p' "$out/fault-$n.unit.log" |
                paste -sd, - | sed 's/,/, /g' || true)
            [ -n "$unit_failed" ] || unit_failed="the build (see $out/fault-$n.build.log)"
        fi
    fi
    set +e
    if [ -n "$unit_failed" ]; then
        rc=1
        : >"$log"
    else
        R62_E2E_ONLY=${parts[$i]} scripts/usb-e2e.sh >"$log" 2>&1
        rc=$?
    fi
    set -e
    restore
    caught_by=$(sed -n '/^::: usb-e2e summary/,$p' "$log" | grep -E '^   [a-z-]+ FAIL|^RESULT .* FAIL' |
        sed -E 's/^   ([a-z-]+) FAIL.*/\1/; s/^RESULT ([a-z-]+) FAIL.*/\1/' |
        sort -u | paste -sd, - | sed 's/,/, /g' || true)
    if [ -n "$unit_failed" ]; then
        verdict="caught by the unit suite: $unit_failed"
    elif [ $rc -eq 1 ] && [ -n "$caught_by" ]; then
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
cmake --build "$build" >/dev/null

echo
echo "| # | planted fault | outcome | run |"
echo "|---|---|---|---|"
cat "$summary"
[ $missed -eq 0 ]
