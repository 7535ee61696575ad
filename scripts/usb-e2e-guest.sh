#!/bin/sh
# The guest half of scripts/usb-e2e.sh: runs inside the QEMU guest, chrooted into the
# host's root file system, as root. Arguments: the source tree, the build directory,
# the directory holding the vendor's libftd2xx.so (empty when there is none), and the
# parts to run (empty: all; else some of basic roundtrip volume texts tool diff scan).
# Every check ends with a line "RESULT <name> PASS|FAIL <why>".
root=$1
build=$2
vendor_dir=$3
only=$4
r62=$build/app/r62-update
probe=$build/tests/qemu/r62_usb_probe
shim=$build/tests/qemu/libr62_usb_ftx_shim.so
ctl=/dev/ttyS1
export HOME=/tmp QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8
tab=$(printf '\t')
cd /tmp || exit 1

echo "::: guest: kernel $(uname -r)"
echo "  libusb-1.0: $(readlink -f /usr/lib/x86_64-linux-gnu/libusb-1.0.so.0)"
echo "  libftdi1: $(readlink -f /usr/lib/x86_64-linux-gnu/libftdi1.so.2)"
echo "  the libraries our programs load:"
ldd "$probe" | grep -E 'libusb|libftdi' | sed 's/^/   /'

# Whether a part is to run.
want() { [ -z "$only" ] || case " $only " in *" $1 "*) true ;; *) false ;; esac; }

# The guest's uptime at a point of the run, for the time each part takes.
stamp() { echo "::: at $(cut -d' ' -f1 /proc/uptime) s: $1"; }

# Runs the probe with a time limit; a probe that crashes, hangs or gives no verdict
# fails its check. Usage: run_probe NAME SECONDS ARGS...
run_probe() {
    name=$1
    limit=$2
    shift 2
    timeout "$limit" "$probe" "$@" >probe.out 2>&1
    rc=$?
    cat probe.out
    if ! grep -q "^RESULT $name " probe.out; then
        case $rc in
        124) how="did not end within $limit s" ;;
        0) how="printed no verdict" ;;
        *) how="ended with exit $rc and no verdict" ;;
        esac
        echo "RESULT $name FAIL the probe $how"
    elif [ $rc -gt 1 ]; then
        echo "RESULT $name FAIL the probe ended with exit $rc after its verdict"
    fi
}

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

if want basic; then
check_list list-libftdi --backend=libftdi

echo "::: sequence-libftdi: the driver-level sequence through the libftdi backend"
run_probe sequence-libftdi 120 sequence libftdi $ctl
fi

if want roundtrip; then
echo "::: roundtrip-libftdi: Read_Value through the emulated stack"
run_probe roundtrip-libftdi 120 roundtrip libftdi 50
fi

# A stream of several MiB there and back, the host's board echoing every byte.
check_volume() { # BACKEND
    echo "::: volume-$1: 3 MiB through the converter and back"
    "$probe" ask $ctl "board echo" >/dev/null
    run_probe volume-$1 240 volume "$1" 3
    "$probe" ask $ctl "board normal" >/dev/null
}
stamp "check_volume libftdi"
want volume && check_volume libftdi

if want basic; then
echo "::: unplug-libftdi: the converter unplugged in the middle of Read_Value"
run_probe unplug-libftdi 120 unplug libftdi $ctl
wait_converter || echo "  (the converter did not come back with ftdi_sio bound)"
echo "  after replugging: $(ls /dev/ttyUSB* 2>/dev/null)"
check_relist() { # BACKEND: after the unplug and replug, a new listing finds it
    "$r62" --backend="$1" --list >relist.out 2>/dev/null
    sed 's/^/  new listing: /' relist.out
    if grep -q "QEMU USB SERIAL" relist.out; then
        echo "RESULT relist-$1 PASS a new listing finds the converter again"
    else
        echo "RESULT relist-$1 FAIL a new listing does not find the converter"
    fi
}
check_relist libftdi
fi

# g) Another program's serial port, and choosing the converter.
if want basic; then
tty=$(ls /dev/ttyUSB* 2>/dev/null | head -n 1)
driver_now() { basename "$(readlink "$(converter):1.0/driver")"; }
wait_for() { # FILE PATTERN: until a line of FILE matches, 5 s at most
    for _ in $(seq 50); do
        grep -q "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
show() { # PREFIX FILE...
    p=$1
    shift
    for f in "$@"; do sed "s|^|  $p $f: |" "$f"; done
}

echo "::: in-use-libftdi: a terminal program holds $tty"
rm -f hold.in hold.out
mkfifo hold.in
"$probe" hold "$tty" <hold.in >hold.out 2>&1 &
holder=$!
exec 5>hold.in
wait_for hold.out "^holding" || echo "  (the holder did not start)"
"$r62" --backend=libftdi --list >iu-list.out 2>iu-list.err
lrc=$?
"$r62" --backend=libftdi --init --trace >iu-init.out 2>iu-init.err
irc=$?
held_driver=$(driver_now)
echo check >&5
wait_for hold.out "^tty answers" || true
exec 5>&-
wait $holder
show "" hold.out iu-list.out iu-list.err iu-init.out iu-init.err
echo "  exit codes: --list $lrc, --init $irc; the interface's driver meanwhile: $held_driver"
reason="/dev/ttyUSB0 is in use by PID $holder (r62_usb_probe)"
why=""
[ $lrc -eq 0 ] || why="$why --list exit $lrc;"
grep -q "^0${tab}(cannot open)${tab}.*${tab}converter [0-9.-]*: $reason\$" iu-list.out ||
    why="$why --list does not show (cannot open) with \"$reason\";"
[ $irc -eq 2 ] || why="$why --init exit $irc, not 2;"
for line in "FT_Open - Device not opened\.\.\." "converter [0-9.-]*: $reason" \
    "Open Usb Device : ret code 3 " "No device found"; do
    grep -q "^$line\$" iu-init.err || why="$why --init --trace has no line \"$line\";"
done
[ "$held_driver" = ftdi_sio ] || why="$why the kernel driver was taken off;"
grep -q "^tty answers '0d011fff'" hold.out || why="$why the holder's tty does not answer;"
if [ -z "$why" ]; then
    echo "RESULT in-use-libftdi PASS refused with \"$reason\" in --list and on stderr; the holder's tty kept working"
else
    echo "RESULT in-use-libftdi FAIL$why"
fi

echo "::: claim-libftdi: the holder has ended; when the converter is taken"
run_probe claim-libftdi 60 claim "$tty"

echo "::: lock-libftdi: a UUCP lock file for $tty"
mkdir -p /run/lock
sleep 600 &
locker=$!
lock=/run/lock/LCK..${tty#/dev/}
printf '%10d\n' "$locker" >"$lock"
"$r62" --backend=libftdi --list >lk-list.out 2>lk-list.err
kill "$locker"
wait "$locker" 2>/dev/null
"$r62" --backend=libftdi --list >lk-stale.out 2>lk-stale.err
rm -f "$lock"
show "" lk-list.out lk-stale.out
why=""
grep -q "(cannot open).*: $tty is in use by PID $locker (sleep)\$" lk-list.out ||
    why="$why --list does not show \"$tty is in use by PID $locker (sleep)\";"
grep -q "^0${tab}00000000${tab}04036001${tab}QEMU USB SERIAL" lk-stale.out ||
    why="$why the lock of an ended process still counts;"
if [ -z "$why" ]; then
    echo "RESULT lock-libftdi PASS a lock held by a running process refuses the converter, a stale one does not"
else
    echo "RESULT lock-libftdi FAIL$why"
fi

# Usage: check_choose NAME BACKEND SERIAL_AS_LISTED PORT (empty: the backend tells none)
check_choose() {
    name=$1
    backend=$2
    serial=$3
    port=$4
    echo "::: $name: --serial and --port choose the converter"
    full=$(cat "$(converter)/serial")
    why=""
    set -- "--serial=$serial" "--serial=$full"
    [ -n "$port" ] && set -- "$@" "--port=$port" "--serial=$serial --port=$port"
    for choice in "$@"; do
        # shellcheck disable=SC2086
        "$r62" "$backend" $choice --list >ch.out 2>ch.err
        rc=$?
        show "$choice --list" ch.out
        [ $rc -eq 0 ] && [ "$(wc -l <ch.out)" -eq 1 ] &&
            grep -q "^0${tab}00000000${tab}04036001${tab}QEMU USB SERIAL${tab}" ch.out ||
            why="$why $choice --list (exit $rc) does not show the converter;"
    done
    "$r62" "$backend" --serial=NOSUCH0 --list >ch.out 2>ch.err
    rc=$?
    show "--serial=NOSUCH0 --list" ch.out ch.err
    { [ $rc -eq 2 ] && [ ! -s ch.out ] && grep -q "^No device found" ch.err &&
        grep -q 'no converter with serial number "NOSUCH0"' ch.err; } ||
        why="$why --serial=NOSUCH0 --list: exit $rc, or not \"No device found\" naming it;"
    "$r62" "$backend" --serial=NOSUCH0 --init >ch.out 2>ch.err
    rc=$?
    show "--serial=NOSUCH0 --init" ch.out ch.err
    { [ $rc -eq 2 ] && grep -q "^No device found" ch.err; } ||
        why="$why --serial=NOSUCH0 --init: exit $rc, or not \"No device found\";"
    "$r62" "$backend" --serial="$serial" --init >ch.out 2>ch.err
    rc=$?
    show "--serial=$serial --init" ch.out ch.err
    { [ $rc -eq 2 ] && grep -q "no board answered on the converter with serial number" ch.err; } ||
        why="$why --serial=$serial --init: exit $rc, or not \"no board answered\";"
    if [ -n "$port" ]; then
        "$r62" "$backend" --port=9-9 --init >ch.out 2>ch.err
        rc=$?
        show "--port=9-9 --init" ch.out ch.err
        { [ $rc -eq 2 ] && grep -q "no converter on port 9-9" ch.err; } ||
            why="$why --port=9-9 --init: exit $rc, or not \"no converter on port 9-9\";"
    fi
    if [ -z "$why" ]; then
        echo "RESULT $name PASS the converter is chosen by its serial number (as listed, or whole) and port; unknown ones give No device found, exit 2"
    else
        echo "RESULT $name FAIL$why"
    fi
}
listed=$(grep "QEMU USB SERIAL" lk-stale.out | head -n 1)
check_choose choose-libftdi --backend=libftdi "$(echo "$listed" | cut -f5)" "$(echo "$listed" | cut -f6)"
fi

# h) The tool itself over the real path. QEMU's converter is an FT232BM, which the board
# scan passes over; a test-only shim (tests/qemu/ftx_shim.cpp, preloaded) shows it to
# the USB libraries as an FT-X and changes nothing else, so QEMU's chip model still
# carries every byte. The host's board is told how to behave before each run.
ask() { "$probe" ask $ctl "$1" >/dev/null; }
# Usage: check_tool NAME BACKEND
check_tool() {
    name=$1
    backend=$2
    why=""
    tool() { # EXIT BOARD-MODE ARGS...: runs the tool with the shim; its lines in tool.out, tool.err
        want=$1
        mode=$2
        shift 2
        ask "board $mode"
        # What the converter is asked meanwhile, from usbmon (tool.mon).
        rm -f tool.stop
        "$probe" record tool.mon tool.stop &
        recorder=$!
        LD_PRELOAD=$shim timeout 120 "$r62" --backend="$backend" "$@" >tool.out 2>tool.err
        rc=$?
        touch tool.stop
        wait $recorder
        ask "board normal"
        echo "::: $name: board $mode: r62-update --backend=$backend $* (exit $rc)"
        sed 's/^/  stdout: /' tool.out
        sed 's/^/  stderr: /' tool.err
        if [ $rc -ne "$want" ]; then
            why="$why $mode $*: exit $rc, not $want;"
            # Once more with the trace, to show why.
            ask "board $mode"
            LD_PRELOAD=$shim timeout 120 "$r62" --backend="$backend" "$@" --trace >/dev/null 2>tool.trace
            ask "board normal"
            sed 's/^/  again, with --trace: /' tool.trace
        fi
    }
    wire_check() { # RUN: the last run's requests and writes against what the board needs
        d=$(converter)
        "$probe" wire "$backend" "$1" tool.mon "$(cat "$d/busnum")" "$(cat "$d/devnum")"
    }
    line() { # FILE TEXT: the last run's file has the line
        grep -qxF -- "$2" "$1" || why="$why board $mode: no line \"$2\" in $1;"
    }
    # The converter's texts as the guest's kernel read them from its USB descriptors:
    # the tool shows the description and the serial number's first 15 characters.
    d=$(converter)
    product=$(cat "$d/product")
    serial=$(cut -c 1-15 "$d/serial")
    tool 0 normal --list
    wire_check list
    grep -q "^0${tab}00000009${tab}04036001${tab}${product}${tab}${serial}${tab}" tool.out ||
        why="$why --list does not show the converter as an FT-X (type 00000009) with the descriptors' \"$product\" and \"$serial\";"
    tool 0 normal --init
    wire_check init
    printf 'Firmware 1.31\n\ndevice Type 00000009\ndevice Id 04036001\ndescription %s\ns/n %s\n' \
        "$product" "$serial" >tool.want
    head -n 6 tool.out | cmp -s - tool.want || why="$why --init: the memo does not begin as expected (texts from the descriptors: \"$product\", \"$serial\");"
    # The driver version as the library itself tells it: libftdi's from its package,
    # the vendor's from its own FT_GetDriverVersion.
    if [ "$backend" = libftdi ]; then
        pkg=$(dpkg-query -W -f='${Version}' libftdi1-2)
        upstream=${pkg%%-*}
        major=${upstream%%.*}
        rest=${upstream#*.}
        minor=${rest%%.*}
        micro=0
        [ "$rest" != "$minor" ] && micro=${rest#*.}
        want_version=$((major * 65536 + minor * 256 + micro))
        version_from="libftdi1-2 $pkg"
    else
        want_version=$("$probe" vendor-versions | sed -n 's/^driver //p')
        version_from="the vendor library's FT_GetDriverVersion"
    fi
    grep -qx "driver version $want_version" tool.out ||
        why="$why --init: not \"driver version $want_version\" ($version_from);"
    echo "  driver version expected: $want_version ($version_from)"
    tool 0 normal --boot
    wire_check boot
    [ "$(tail -n 1 tool.out)" = "R62 in Upload mode" ] || why="$why --boot: the last line is not \"R62 in Upload mode\";"
    tool 2 silent --init
    line tool.err "No device found"
    tool 4 refuse-upload --boot
    [ "$(tail -n 1 tool.out)" = "Bad answer" ] || why="$why refuse-upload --boot: the last line is not \"Bad answer\";"
    tool 4 unplug-upload --boot
    [ "$(tail -n 1 tool.out)" = "No answer" ] || why="$why unplug-upload --boot: the last line is not \"No answer\";"
    back=no
    for _ in $(seq 100); do
        [ "$("$probe" ask $ctl replugged)" = yes ] && back=yes && break
        sleep 0.1
    done
    [ $back = yes ] || why="$why the host did not plug the converter in again;"
    wait_converter || why="$why the converter did not come back with ftdi_sio bound;"
    echo "  plugged in again: $back; $(ls /dev/ttyUSB* 2>/dev/null)"
    [ "$backend" = vendor ] && echo "$(interface)" >/sys/bus/usb/drivers/ftdi_sio/unbind
    check_signals "$backend"
    check_two "$backend"
    # Last: a run that ends without closing the converter (Open_Device fails).
    tool 3 no-matrix --init
    line tool.err "Device not compatible"
    LD_PRELOAD=$shim timeout 120 "$r62" --backend="$backend" --init >/dev/null 2>&1
    echo "  the next --init, on a board that answers again: exit $?"
    if [ -z "$why" ]; then
        echo "RESULT $name PASS --list, --init and --boot over QEMU's converter shown as an FT-X: exit 0 with the memo and \"R62 in Upload mode\"; a silent board 2, no matrix record 3, a refused upload 4 (\"Bad answer\"), unplugged during the upload wait 4 (\"No answer\")"
    else
        echo "RESULT $name FAIL$why"
    fi
}

# The tool ended by TERM, INT and HUP in the middle of the upload wait: it says so and
# exits 128 + n; over libftdi, ftdi_sio has the converter again. Usage: check_signals BACKEND
check_signals() {
    sname=signals-$1
    swhy=""
    said="r62-update: interrupted while waiting for the board's answer to the upload request: the board may already be in upload mode"
    for s in TERM:15 INT:2 HUP:1; do
        sig=${s%:*}
        ask "board slow-upload"
        # timeout passes the signal on; it also undoes the INT a background job ignores.
        LD_PRELOAD=$shim timeout 60 "$r62" --backend="$1" --boot >sig.out 2>sig.err &
        runner=$!
        started=no
        for _ in $(seq 150); do # 15 s at most
            grep -q "^driver version " sig.out && started=yes && break
            kill -0 $runner 2>/dev/null || break
            sleep 0.1
        done
        # Soon after the line, before the board's first byte is due (300 ms): the board's
        # gaps then cannot end the wait first, however slow the emulation.
        [ $started = yes ] && sleep 0.1 && kill -s "$sig" $runner
        wait $runner
        rc=$?
        ask "board normal"
        echo "::: $sname: board slow-upload: r62-update --backend=$1 --boot, SIG$sig 0.1 s after the driver version line (exit $rc)"
        sed 's/^/  stdout: /' sig.out
        sed 's/^/  stderr: /' sig.err
        [ $started = yes ] || swhy="$swhy SIG$sig: no driver version line within 15 s;"
        [ $rc -eq $((128 + ${s#*:})) ] || swhy="$swhy SIG$sig: exit $rc, not $((128 + ${s#*:}));"
        grep -qxF -- "$said" sig.err || swhy="$swhy SIG$sig: stderr does not say it was interrupted in the upload wait;"
        back=yes
        if [ "$1" = libftdi ]; then
            wait_converter || back=no
            [ $back = yes ] || swhy="$swhy SIG$sig: the converter is not back with ftdi_sio bound;"
        fi
        d=$(converter)
        echo "  after SIG$sig: the interface's driver: $(basename "$(readlink "$d:1.0/driver" 2>/dev/null)" 2>/dev/null)" \
            "tty: $(ls /dev/ttyUSB* 2>/dev/null)"
    done
    if [ -z "$swhy" ]; then
        echo "RESULT $sname PASS TERM, INT and HUP in the upload wait: exit 143, 130, 129 with \"$said\"$([ "$1" = libftdi ] && echo "; /dev/ttyUSB0 back with ftdi_sio bound after each")"
    else
        echo "RESULT $sname FAIL$swhy"
    fi
}

# Two copies of the tool against the one converter: the one that does not get it ends
# with 2 or 3 and names the copy that holds it. Whether it loses the converter to the
# other's open, during its own scan or between its scan and its open depends on timing;
# so first a run that is sure to find it held: it starts while the other waits for the
# slow board's upload answer, stopped there (SIGSTOP) until it has ended. Then two
# started together, which end wherever the race takes them. Usage: check_two BACKEND
check_two() {
    tname=two-$1
    twhy=""
    held='in use by PID [0-9][0-9]* (r62-update)$'
    ask "board slow-upload"
    LD_PRELOAD=$shim timeout 60 "$r62" --backend="$1" --boot >hold1.out 2>hold1.err &
    runner=$!
    holder=""
    for _ in $(seq 150); do # 15 s at most
        grep -q "^driver version " hold1.out && holder=$(pgrep -P $runner) && break
        kill -0 $runner 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$holder" ] && kill -s STOP "$holder"; then
        LD_PRELOAD=$shim timeout 60 "$r62" --backend="$1" --init >hold2.out 2>hold2.err
        hrc=$?
        kill -s CONT "$holder"
    else
        hrc=none
        twhy="$twhy the first run did not reach its upload wait;"
    fi
    wait $runner
    rc1=$?
    ask "board normal"
    echo "::: $tname: board slow-upload: r62-update --backend=$1 --boot (PID $holder, exit $rc1), stopped in its upload wait while r62-update --backend=$1 --init ran (exit $hrc)"
    show first hold1.out hold1.err
    show second hold2.out hold2.err
    # The first may miss its answer after the stop; it must not be worse off than that.
    [ "$rc1" -eq 0 ] || [ "$rc1" -eq 4 ] || twhy="$twhy the held run ended with $rc1, not 0 or 4;"
    [ "$hrc" = 2 ] || [ "$hrc" = 3 ] || twhy="$twhy the run that found it held ended with $hrc, not 2 or 3;"
    grep -q "in use by PID $holder (r62-update)\$" hold2.err ||
        twhy="$twhy the run that found it held does not name PID $holder (r62-update);"
    # One refusal, one box.
    [ "$(grep -c ' Device not opened\.\.\.$' hold2.err)" -le 1 ] || twhy="$twhy hold2.err has more than one \"Device not opened...\" box;"
    if [ "$1" = libftdi ]; then
        wait_converter || twhy="$twhy the converter is not back with ftdi_sio bound after the held run;"
    fi

    LD_PRELOAD=$shim timeout 60 "$r62" --backend="$1" --init >two1.out 2>two1.err &
    first=$!
    LD_PRELOAD=$shim timeout 60 "$r62" --backend="$1" --init >two2.out 2>two2.err &
    second=$!
    wait $first
    rc1=$?
    wait $second
    rc2=$?
    echo "::: $tname: two r62-update --backend=$1 --init started together (exit $rc1 and $rc2)"
    show first two1.out two1.err
    show second two2.out two2.err
    if [ $rc1 -eq 0 ]; then
        lrc=$rc2 lost=two2.err
    else
        lrc=$rc1 lost=two1.err
        [ $rc2 -eq 0 ] || twhy="$twhy neither run had the converter (exit $rc1 and $rc2);"
    fi
    [ "$lrc" -eq 2 ] || [ "$lrc" -eq 3 ] || twhy="$twhy the other run ended with $lrc, not 2 or 3;"
    grep -q "$held" $lost || twhy="$twhy the run started together that lost does not name the holder (\"in use by PID n (r62-update)\");"
    [ "$(grep -c ' Device not opened\.\.\.$' $lost)" -le 1 ] || twhy="$twhy $lost has more than one \"Device not opened...\" box;"
    if [ "$1" = libftdi ]; then
        wait_converter || twhy="$twhy the converter is not back with ftdi_sio bound;"
    fi
    if [ -n "$twhy" ]; then
        echo "RESULT $tname FAIL$twhy"
    else
        echo "RESULT $tname PASS found held: exit $hrc, \"$(grep "in use by PID" hold2.err | head -n 1)\"; started together: one exit 0, the other $lrc, \"$(grep "in use by PID" $lost | head -n 1)\""
    fi
}

# Texts off the boundaries: the shim gives the USB libraries other descriptions and
# serial numbers (test only; the kernel keeps QEMU's).
check_texts() { # BACKEND
    echo "::: texts-$1: descriptions and serial numbers of other lengths and bytes"
    run_probe texts-$1 400 texts "$1" "$r62" "$shim"
}
stamp "check_texts libftdi"
want texts && check_texts libftdi
stamp "check_tool tool-libftdi libftdi"
want tool && check_tool tool-libftdi libftdi

# m) Scan hygiene: a second converter, with no board behind it, plugged in for the
# check and unplugged after it; the driver's scan goes over both (each shown as an FT-X)
# and closes every handle it opens. Over libftdi both converters are back with ftdi_sio
# afterwards; over the vendor library ftdi_sio is unbound from both first.
converters() { grep -l '^0403$' /sys/bus/usb/devices/*/idVendor 2>/dev/null | sed 's|/idVendor$||'; }
check_scan() { # BACKEND
    echo "::: scan-$1: a second converter with no board"
    "$probe" ask $ctl "second on" >/dev/null
    for _ in $(seq 100); do [ "$(converters | wc -l)" -ge 2 ] && break; sleep 0.1; done
    for d in $(converters); do
        for _ in $(seq 50); do [ -e "$d:1.0/driver" ] && break; sleep 0.1; done
        [ "$1" = vendor ] && [ -e "$d:1.0/driver" ] && basename "$d:1.0" >/sys/bus/usb/drivers/ftdi_sio/unbind
        echo "  $(basename "$d"): serial \"$(cat "$d/serial")\""
    done
    export LD_PRELOAD=$shim
    run_probe scan-$1 120 scan "$1" $ctl
    unset LD_PRELOAD
    if [ "$1" = libftdi ]; then
        bound=0
        for d in $(converters); do
            for _ in $(seq 30); do [ -e "$d:1.0/driver" ] && break; sleep 0.1; done
            [ -e "$d:1.0/driver" ] && bound=$((bound + 1))
        done
        [ $bound -ge 2 ] || echo "RESULT scan-libftdi FAIL only $bound converters are back with ftdi_sio"
    fi
    "$probe" ask $ctl "second off" >/dev/null
    for _ in $(seq 100); do [ "$(converters | wc -l)" -le 1 ] && break; sleep 0.1; done
}
stamp "check_scan libftdi"
want scan && check_scan libftdi

# d) Without the right to open the USB device node.
if want basic; then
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
    if want basic; then
        check_list list-vendor --backend=vendor
        check_choose choose-vendor --backend=vendor "$(grep "QEMU USB SERIAL" list.out | cut -f5)" ""
        run_probe sequence-vendor 120 sequence vendor $ctl
        run_probe unplug-vendor 120 unplug vendor $ctl
        wait_converter || echo "  (the converter did not come back with ftdi_sio bound)"
        echo "$(interface)" >/sys/bus/usb/drivers/ftdi_sio/unbind
        check_relist vendor
    fi
    want roundtrip && run_probe roundtrip-vendor 120 roundtrip vendor 50
    want volume && check_volume vendor
    if want diff; then
        echo "::: diff: the same D2XX calls through the vendor library and the libftdi backend"
        run_probe diff 180 diff
        # The libftdi backend gave the converter back to ftdi_sio when the table's run closed it.
        [ -e "$(converter):1.0/driver" ] && echo "$(interface)" >/sys/bus/usb/drivers/ftdi_sio/unbind
    fi
    want texts && check_texts vendor
    want scan && check_scan vendor
    want tool && check_tool tool-vendor vendor
fi

stamp end
