#!/bin/sh
# The guest half of scripts/usb-e2e.sh: runs inside the QEMU guest, chrooted into the
# host's root file system, as root. Arguments: the source tree, the build directory,
# and the directory holding the vendor's libftd2xx.so (empty when there is none).
# Every check ends with a line "RESULT <name> PASS|FAIL <why>".
root=$1
build=$2
vendor_dir=$3
r62=$build/app/r62-update
probe=$build/tests/usb_e2e/r62_usb_probe
ctl=/dev/ttyS1
export HOME=/tmp QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
tab=$(printf '\t')
cd /tmp || exit 1

echo "::: guest: kernel $(uname -r)"
echo "  libusb-1.0: $(readlink -f /usr/lib/x86_64-linux-gnu/libusb-1.0.so.0)"
echo "  libftdi1: $(readlink -f /usr/lib/x86_64-linux-gnu/libftdi1.so.2)"
echo "  the libraries our programs load:"
ldd "$probe" | grep -E 'libusb|libftdi' | sed 's/^/   /'

# The converter as the kernel sees it.
converter() {
    for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/idVendor" 2>/dev/null)" = 0403 ] && echo "$d" && return
    done
}
wait_converter() { # until the converter is there with ftdi_sio bound, 10 s at most
    for _ in $(seq 100); do
        d=$(converter)
        [ -n "$d" ] && [ -e "$d:1.0/driver" ] && [ -n "$(ls /dev/ttyUSB* 2>/dev/null)" ] && return 0
        sleep 0.1
    done
    return 1
}
wait_converter || echo "  (no converter with ftdi_sio bound after 10 s)"
dev=$(converter)
if [ -n "$dev" ]; then
    echo "  converter: $(cat "$dev/idVendor"):$(cat "$dev/idProduct") bcdDevice $(cat "$dev/bcdDevice")" \
        "product \"$(cat "$dev/product" 2>/dev/null)\" serial \"$(cat "$dev/serial" 2>/dev/null)\"" \
        "speed $(cat "$dev/speed") Mb/s, driver $(basename "$(readlink "$dev:1.0/driver")")," \
        "$(ls /dev/ttyUSB* 2>/dev/null)"
fi

# a) The listing and Init. Usage: check_list NAME BACKEND
check_list() {
    name=$1
    shift
    echo "::: $name: r62-update $* --list"
    "$r62" "$@" --list >list.out 2>list.err
    rc=$?
    sed 's/^/  stdout: /' list.out
    sed 's/^/  stderr: /' list.err
    expect="0${tab}00000000${tab}04036001${tab}QEMU USB SERIAL${tab}"
    echo "::: $name: r62-update $* --init"
    "$r62" "$@" --init >init.out 2>init.err
    irc=$?
    sed 's/^/  stdout: /' init.out
    sed 's/^/  stderr: /' init.err
    echo "  exit codes: --list $rc, --init $irc"
    why=""
    [ $rc -eq 0 ] || why="$why --list exit $rc;"
    grep -q "^$expect" list.out || why="$why the listing is not \"${expect}<serial>\";"
    [ $irc -eq 2 ] || why="$why --init exit $irc, not 2;"
    grep -q "No device found" init.err || why="$why --init did not say \"No device found\";"
    if [ -z "$why" ]; then
        echo "RESULT $name PASS the BM is listed (type 00000000, id 04036001) and Init passes it over"
    else
        echo "RESULT $name FAIL$why"
    fi
}

# The converter's USB interface, for binding and unbinding ftdi_sio.
interface() { basename "$(converter)":1.0; }

check_list list-libftdi --backend=libftdi

echo "::: sequence-libftdi: the driver-level sequence through the libftdi backend"
timeout 120 "$probe" sequence libftdi $ctl || true

echo "::: roundtrip-libftdi: Read_Value through the emulated stack"
timeout 120 "$probe" roundtrip libftdi 50 || true

echo "::: unplug-libftdi: the converter unplugged in the middle of Read_Value"
timeout 120 "$probe" unplug libftdi $ctl || echo "RESULT unplug-libftdi FAIL the probe did not end (exit $?)"
wait_converter || echo "  (the converter did not come back with ftdi_sio bound)"
echo "  after replugging: $(ls /dev/ttyUSB* 2>/dev/null)"
"$r62" --backend=libftdi --list >relist.out 2>/dev/null
sed 's/^/  new listing: /' relist.out
if grep -q "QEMU USB SERIAL" relist.out; then
    echo "RESULT relist-libftdi PASS a new listing finds the converter again"
else
    echo "RESULT relist-libftdi FAIL a new listing does not find the converter"
fi

# d) Without the right to open the USB device node.
node=/dev/bus/usb/$(printf %03d "$(cat "$(converter)/busnum")")/$(printf %03d "$(cat "$(converter)/devnum")")
echo "::: unprivileged: uid 65534 against $node ($(stat -c '%A %U:%G' "$node"))"
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_nobody "$r62" --backend=libftdi --list >np-list.out 2>np-list.err
as_nobody "$r62" --backend=libftdi --init --trace >np-init.out 2>np-init.err
sed 's/^/  --list stdout: /' np-list.out
sed 's/^/  --list stderr: /' np-list.err
sed 's/^/  --init --trace stdout: /' np-init.out
sed 's/^/  --init --trace stderr: /' np-init.err
why=""
grep -q "^0${tab}(cannot open)" np-list.out || why="$why --list does not show (cannot open);"
for f in np-list.err np-init.err; do
    grep -qi "access denied" $f || why="$why $f does not say access denied;"
    grep -q "70-r62-update-ftdi.rules" $f || why="$why $f names no udev rule;"
    grep -qi "group" $f || why="$why $f names no group;"
done
grep -q "^FT_Open - Device not opened\.\.\.$" np-init.err || why="$why the FT_Open box text is not as specified;"
grep -q "No device found" np-init.err || why="$why --init did not say No device found;"
if [ -z "$why" ]; then
    echo "RESULT unprivileged PASS the open fails with the reason and the hint, box texts unchanged"
else
    echo "RESULT unprivileged FAIL$why"
fi

# f) The vendor library.
if [ -z "$vendor_dir" ]; then
    echo "RESULT vendor SKIP no vendor library"
else
    export LD_LIBRARY_PATH=$vendor_dir
    echo "::: vendor: with ftdi_sio bound to the converter ($(ls /dev/ttyUSB* 2>/dev/null))"
    "$r62" --backend=vendor --list 2>&1 | sed 's/^/  /'
    echo "::: vendor: ftdi_sio unbound from $(interface), as docs/real-converters.md says"
    echo "$(interface)" >/sys/bus/usb/drivers/ftdi_sio/unbind
    check_list list-vendor --backend=vendor
    timeout 120 "$probe" sequence vendor $ctl || true
    timeout 120 "$probe" unplug vendor $ctl || echo "RESULT unplug-vendor FAIL the probe did not end (exit $?)"
    wait_converter || echo "  (the converter did not come back with ftdi_sio bound)"
    echo "$(interface)" >/sys/bus/usb/drivers/ftdi_sio/unbind
    "$r62" --backend=vendor --list >relist.out 2>/dev/null
    sed 's/^/  new listing: /' relist.out
    if grep -q "QEMU USB SERIAL" relist.out; then
        echo "RESULT relist-vendor PASS a new listing finds the converter again"
    else
        echo "RESULT relist-vendor FAIL a new listing does not find the converter"
    fi
    timeout 120 "$probe" roundtrip vendor 50 || true
    echo "::: diff: the same D2XX calls through the vendor library and the libftdi backend"
    timeout 180 "$probe" diff || echo "RESULT diff FAIL the probe did not end (exit $?)"
fi
