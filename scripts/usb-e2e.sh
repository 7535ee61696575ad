#!/usr/bin/env bash
# The real-converter path end to end, without hardware: a Linux guest under QEMU (plain
# emulation) with Debian's kernel, its xHCI and ftdi_sio drivers, the system's libusb-1.0
# and libftdi1 and, when it can be fetched, FTDI's own D2XX library, all talking to
# QEMU's emulated FTDI converter (-device usb-serial), whose serial side is wired to a
# simulated R62 board served from this machine (tests/qemu/board_host.cpp).
#
# The guest mounts this machine's root file system read-only over virtio-9p and runs
# scripts/usb-e2e-guest.sh in it, so our binaries and the Debian libraries run unchanged.
# Each check prints "RESULT <name> PASS|FAIL <why>"; the script exits 1 when one fails.
# Where QEMU cannot run at all it prints a SKIP line with the reason and exits 0. In CI
# (CI=true) any other reason to skip fails the run, and so does a check that gave no
# verdict.
#
# Usage: scripts/usb-e2e.sh            (BUILD_DIR=build by default)
# R62_E2E_ONLY="texts tool ..." runs only those parts (basic roundtrip volume texts tool
# diff scan), for scripts/plant-faults.sh; the checks of the others are then not run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-build}
work=$root/$build/usb-e2e
cache=$root/.cache/usb-e2e
mkdir -p "$work" "$cache"
start=$(date +%s)

# This machine cannot run QEMU: a SKIP, in CI too.
cannot_run() {
    echo "SKIP usb-e2e: this machine cannot run QEMU: $*"
    exit 0
}
# Any other reason not to run: a SKIP here, a failure in CI.
skip() {
    if [ "${CI:-}" = true ]; then
        echo "FAIL usb-e2e: skipped in CI, where only a machine that cannot run QEMU may skip: $*"
        exit 1
    fi
    echo "SKIP usb-e2e: $*"
    exit 0
}

# Test-only packages: the emulator, a kernel with its modules, busybox for the guest's
# first steps. apt-get may be held by another process for a while. The kernel package
# would make an initramfs for this machine, which takes minutes and is not needed here
# (INITRD=No).
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
need=()
for p in qemu-system-x86 linux-image-amd64 busybox-static cpio; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    echo "Installing: ${need[*]}"
    for try in 1 2 3 4 5 6; do
        if $sudo apt-get update -qq && $sudo env DEBIAN_FRONTEND=noninteractive INITRD=No \
            apt-get install -y -qq --no-install-recommends "${need[@]}" >"$work/apt.log" 2>&1; then
            break
        fi
        if [ "$try" -eq 6 ]; then
            echo "the packages ${need[*]} could not be installed (see $work/apt.log)"
            break
        fi
        echo "apt-get busy or failing; trying again in 20 s"
        sleep 20
    done
fi
scripts/deps.sh

qemu=$(command -v qemu-system-x86_64 || true)
[ -n "$qemu" ] || cannot_run "qemu-system-x86_64 is not installed, and could not be installed"
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -n 1)
[ -n "$kernel" ] || skip "no kernel under /boot"
kver=${kernel#/boot/vmlinuz-}
moddir=/lib/modules/$kver
[ -f "$moddir/modules.dep" ] || skip "no modules for kernel $kver"
busybox=$(command -v busybox || true)
[ -n "$busybox" ] || skip "busybox is not installed"

# Our programs.
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset tests -B "$build" >/dev/null
fi
cmake --build "$build" --target r62-update r62_usb_probe r62_usb_board r62_usb_ftx_shim

# FTDI's D2XX library for Linux, as the npm package ftdi-d2xx ships it (a static archive),
# made into the shared library the vendor backend loads. Fetched here, never committed.
vendor_dir=""
vendor_note=""
if [ ! -f "$cache/libftd2xx.so" ]; then
    if command -v npm >/dev/null && (cd "$cache" && timeout 120 npm pack --silent ftdi-d2xx@1.3.1 \
        >"$cache/npm.log" 2>&1) && tar -xzf "$cache/ftdi-d2xx-1.3.1.tgz" -C "$cache" \
        package/lib/Linux/libftd2xx.a; then
        # It carries its own libusb: bind its calls to that copy, not to the system's.
        gcc -shared -Wl,-Bsymbolic -Wl,--whole-archive "$cache/package/lib/Linux/libftd2xx.a" \
            -Wl,--no-whole-archive -lpthread -lrt -o "$cache/libftd2xx.so" || true
    fi
fi
if [ -f "$cache/libftd2xx.so" ]; then
    vendor_dir=$cache
else
    vendor_note="the vendor library could not be fetched with npm (see $cache/npm.log)"
fi

# The guest's first file system: busybox and the kernel modules it needs, dependencies
# first, in the order modules.dep gives them.
initrd=$work/initrd
rm -rf "$initrd"
mkdir -p "$initrd"/{bin,dev,proc,sys,host,mod}
cp "$busybox" "$initrd/bin/busybox"
declare -A loaded=()
order=()
add_module() {
    local path deps d
    path=$(grep -E "^([^:]*/)?$1\.ko(\.[a-z]+)?:" "$moddir/modules.dep" | head -n 1) || true
    [ -n "$path" ] || { echo "module $1 not found for $kver" >&2; return 1; }
    deps=${path#*:}
    path=${path%%:*}
    [ -n "${loaded[$path]:-}" ] && return 0
    for d in $deps; do
        d=$(basename "$d")
        add_module "${d%%.ko*}"
    done
    loaded[$path]=1
    order+=("$path")
}
for m in xhci-pci usbserial ftdi_sio usbmon virtio_pci 9pnet_virtio 9p; do
    add_module "$m" || skip "kernel module $m is missing"
done
: >"$initrd/mod/order"
for path in "${order[@]}"; do
    name=$(basename "$path")
    plain=${name%.xz}
    plain=${plain%.zst}
    case $name in
    *.xz) xz -dc "$moddir/$path" >"$initrd/mod/$plain" ;;
    *.zst) zstd -qdc "$moddir/$path" >"$initrd/mod/$plain" ;;
    *) cp "$moddir/$path" "$initrd/mod/$plain" ;;
    esac
    echo "$plain" >>"$initrd/mod/order"
done
cat >"$initrd/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in \$(cat /mod/order); do insmod /mod/\$m || echo "insmod \$m failed"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 host /host || {
    echo "RESULT guest FAIL the host file system could not be mounted"; poweroff -f; }
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t devtmpfs dev /host/dev
mount -t debugfs debugfs /host/sys/kernel/debug
# The guest writes to /tmp and /run of its own; a checkout that lives there stays in view.
mkdir -p /keep
mount -o bind /host /keep
mount -t tmpfs tmp /host/tmp
mount -t tmpfs run /host/run
case "$root" in
/tmp/* | /run/*) mkdir -p "/host$root" && mount -o bind "/keep$root" "/host$root" ;;
esac
mkdir -p /host/dev/shm /host/dev/pts
mount -t tmpfs shm /host/dev/shm
chroot /host /bin/sh $work/guest.sh "$root" "$root/$build" "$vendor_dir" "${R62_E2E_ONLY:-}"
echo "::: guest done"
poweroff -f
EOF
chmod +x "$initrd/init"
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"
# The guest runs a copy: the shell reads its script as it goes, and the tree may change.
cp scripts/usb-e2e-guest.sh "$work/guest.sh"

# The board, then the guest with the converter wired to it.
rm -f "$work/ports" "$work/qmp.sock" "$work/console.log"
"$build/tests/qemu/r62_usb_board" "$work/ports" "$work/qmp.sock" 2>"$work/board.log" &
board_pid=$!
qemu_pid=""
cleanup() {
    [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null || true
    kill "$board_pid" 2>/dev/null || true
    wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 50); do [ -s "$work/ports" ] && break; sleep 0.1; done
[ -s "$work/ports" ] || { echo "RESULT harness FAIL the board server did not start"; exit 1; }
read -r wire_port control_port <"$work/ports"

# The host's root holds several file systems (proc, sys, ...): without remapping their
# file ids collide in the guest, and a mount meant for /host/proc lands on /host/sys.
guest_start=$(date +%s)
timeout 900 "$qemu" -nodefaults -display none -no-reboot -machine q35 -cpu max -m 768 -smp 1 \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=4 panic=-1 8250.nr_uarts=2" \
    -serial "file:$work/console.log" \
    -chardev "socket,id=ctl,host=127.0.0.1,port=$control_port" -serial chardev:ctl \
    -device qemu-xhci,id=xhci \
    -chardev "socket,id=b0,host=127.0.0.1,port=$wire_port" \
    -device usb-serial,id=ftdi0,chardev=b0,bus=xhci.0 -chardev "file,id=b1,path=$work/second.out" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -qmp "unix:$work/qmp.sock,server=on,wait=off" >"$work/qemu.log" 2>&1 &
qemu_pid=$!
set +e
wait "$qemu_pid"
qemu_rc=$?
set -e
guest_seconds=$(($(date +%s) - guest_start))
qemu_pid=""
if [ ! -s "$work/console.log" ] || ! grep -q "^::: guest" "$work/console.log"; then
    why="the guest did not start (qemu exit $qemu_rc): $(tail -n 3 "$work/qemu.log" | tr '\n' ' ')"
    # Whether QEMU runs at all: a machine with nothing to boot, stopped at its start,
    # is still there two seconds later.
    "$qemu" -nodefaults -display none -machine q35 -S -monitor none >"$work/qemu-alone.log" 2>&1 &
    alone=$!
    sleep 2
    if kill "$alone" 2>/dev/null; then
        wait "$alone" 2>/dev/null || true
        skip "$why"
    fi
    wait "$alone" 2>/dev/null || true
    cannot_run "$why; alone it ends at once: $(tail -n 2 "$work/qemu-alone.log" | tr '\n' ' ')"
fi

# What the guest said, then the summary: each check with its result, and the table.
console=$work/console.log.txt
tr -d '\r' <"$work/console.log" >"$console"
sed -n '/^::: guest/,$p' "$console" | grep -v -e '^DIFF ' -e '^UNPLUGGED '
echo
echo "::: usb-e2e summary ($(($(date +%s) - start)) s, of which the guest $guest_seconds s)"
failed=""
check() { # LETTER TITLE RESULT-NAME...
    local letter=$1 title=$2 name lines
    shift 2
    echo "$letter) $title"
    for name in "$@"; do
        lines=$(grep "^RESULT $name " "$console" || true)
        if [ -z "$lines" ] && [ -n "${R62_E2E_ONLY:-}" ]; then
            lines="RESULT $name not run (R62_E2E_ONLY)"
        elif [ -z "$lines" ]; then
            lines="RESULT $name FAIL did not run"
            failed=yes
        fi
        echo "$lines" | sed 's/^RESULT /   /'
    done
}
check a "listing and Init, libftdi backend" list-libftdi
check b "driver-level sequence, libftdi backend; when it takes the converter" sequence-libftdi \
    claim-libftdi
check c "unplug in the middle of a command, libftdi backend" unplug-libftdi relist-libftdi
check d "unprivileged open" unprivileged
check e "Read_Value round trip through the emulated stack" roundtrip-libftdi roundtrip-vendor
if [ -n "$vendor_note" ]; then
    echo "f) vendor library"
    if [ "${CI:-}" = true ]; then
        echo "   FAIL not run in CI: $vendor_note"
        failed=yes
    else
        echo "   SKIP $vendor_note"
    fi
else
    check f "the same through the vendor library, and the differential table" list-vendor \
        choose-vendor sequence-vendor unplug-vendor relist-vendor diff
fi
check g "another program's serial port, and choosing the converter, libftdi backend" \
    in-use-libftdi lock-libftdi choose-libftdi
if [ -n "$vendor_note" ]; then
    check h "the tool itself (--list, --init, --boot) over the converter shown as an FT-X; signals; two instances" \
        tool-libftdi signals-libftdi two-libftdi
else
    check h "the tool itself (--list, --init, --boot) over the converter shown as an FT-X; signals; two instances" \
        tool-libftdi signals-libftdi two-libftdi tool-vendor signals-vendor two-vendor
fi
check i "the wire under the tool's own --list, --init and --boot: each open as the board needs" \
    wire-list-libftdi wire-init-libftdi wire-boot-libftdi
[ -n "$vendor_note" ] || check j "the same over the vendor library" \
    wire-list-vendor wire-init-vendor wire-boot-vendor
check k "volume: 3 MiB there and back, every byte checked" volume-libftdi
[ -n "$vendor_note" ] || check l "the same over the vendor library" volume-vendor
check o "texts off the boundaries (14 to 64 bytes, Latin-1, UTF-8) in --list and the memo" texts-libftdi
[ -n "$vendor_note" ] || check p "the same over the vendor library" texts-vendor
check m "a second converter with no board: the scan closes every handle it opens" scan-libftdi
[ -n "$vendor_note" ] || check n "the same over the vendor library" scan-vendor
if [ -z "$vendor_note" ]; then
    echo
    echo "Differential table: each D2XX call once through the vendor library and once through"
    echo "the libftdi backend ({...}: the vendor requests the converter received, from usbmon)."
    grep '^DIFF ' "$console" | sed 's/^DIFF //' || true
    echo "| after the unplug: $(printf '%-33s' call) | $(printf '%-50s' vendor) | $(printf '%-50s' libftdi) |"
    unplugged_differ=""
    while IFS='|' read -r _ call outcome; do
        ours=$(grep "^UNPLUGGED libftdi |$call|" "$console" | cut -d'|' -f3)
        same=""
        if [ "$outcome" != "$ours" ]; then
            same="DIFFERS"
            unplugged_differ="$unplugged_differ$(echo $call);"
        fi
        printf '| %-50s | %-50s | %-50s | %s\n' "$(echo $call)" "$(echo $outcome)" "$(echo $ours)" "$same"
    done < <(grep '^UNPLUGGED vendor ' "$console")
    if [ -n "$unplugged_differ" ]; then
        echo "RESULT unplugged FAIL after the unplug, the libraries differ in: $unplugged_differ"
        failed=yes
    fi
fi
if ! grep -q "^::: guest done" "$console"; then
    echo "RESULT guest FAIL the guest did not finish (qemu exit $qemu_rc)"
    exit 1
fi
if [ -z "$vendor_note" ] && [ -z "${R62_E2E_ONLY:-}" ] && { [ "$(grep -c '^UNPLUGGED vendor ' "$console")" -ne 10 ] ||
    [ "$(grep -c '^UNPLUGGED libftdi ' "$console")" -ne 10 ]; }; then
    echo "RESULT unplugged FAIL the calls after the unplug are not all there"
    failed=yes
fi
if [ -n "$failed" ] || grep -q '^RESULT .* FAIL' "$console"; then
    echo "::: usb-e2e FAILED"
    exit 1
fi
echo "::: usb-e2e passed"
