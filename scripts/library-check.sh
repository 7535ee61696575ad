#!/usr/bin/env bash
# Checks the driver library's development package as a program that uses it would: unpacks
# the two packages into a throwaway prefix (no path into the source tree), compiles every
# public header on its own, builds the examples from the package's copy with find_package
# and once with pkg-config, and runs them on simulated boards (output and exit codes).
# Called by scripts/package-check.sh with the build folder and the two packages.
#   scripts/library-check.sh BUILD PROGRAM.deb DEV.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 program_deb=$2 dev_deb=$3
src=$PWD

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

root=$(mktemp -d)
# The processes this script starts in the background, ended if it stops early.
pid="" server=""
trap 'for p in $pid $server; do kill "$p" 2>/dev/null || true; done; rm -rf "$root"' EXIT
dpkg-deb -x "$program_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"
usr=$root/usr
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
doc=$usr/share/doc/libr62-dev
echo "package: $dev_deb, $(stat -c %s "$dev_deb") bytes, installed size $(dpkg-deb -f "$dev_deb" Installed-Size) KiB"

echo "--- what the development package holds"
for f in include/r62/driver/vazez8.h include/r62/link/d2xx_unit.h include/r62/sim/sim_backend.h \
         lib/$arch/libr62_driver.a lib/$arch/libr62_sim.a lib/$arch/cmake/r62/r62Config.cmake \
         lib/$arch/cmake/r62/r62Targets.cmake lib/$arch/pkgconfig/r62-driver.pc \
         lib/$arch/pkgconfig/r62-sim.pc share/doc/libr62-dev/copyright \
         share/doc/libr62-dev/changelog.gz share/doc/libr62-dev/README.md \
         share/doc/libr62-dev/html/index.html share/doc/libr62-dev/html/classTVAZEZ8.html \
         share/doc/libr62-dev/examples/CMakeLists.txt share/doc/libr62-dev/examples/acquire.cpp; do
    [ -f "$usr/$f" ] || fail "the development package has no /usr/$f"
done
# Internal headers stay in the tree.
for f in driver/frame.h driver/format.h d2xx/libftdi_backend.h platform/file.h \
         support/tcp_board_server.h support/scripted_board.h sim/bounded_json.h; do
    [ ! -e "$usr/include/r62/$f" ] || fail "the internal header $f is installed"
done
# The program's package is what it was: nothing of the library in it.
if dpkg-deb -c "$program_deb" | grep -E '/include/|\.a$|/pkgconfig/|/cmake/' >&2; then
    fail "the program's package holds files of the development package"
fi
headers=$(cd "$usr/include/r62" && find . -name '*.h' | sed 's|^\./||' | sort)
echo "$(wc -l <<<"$headers") headers, $(du -sk "$usr/include/r62" | cut -f1) KiB; archives:"
(cd "$usr/lib/$arch" && ls -s --block-size=K libr62_*.a | tr '\n' ' ')
echo

echo "--- each public header compiles on its own"
export R62_INC=$usr/include/r62
if ! xargs -P4 -I{} sh -c 'echo "#include <{}>" | g++ -std=c++20 -Wall -Wextra -Werror \
        -fsyntax-only -I"$R62_INC" -x c++ - || { echo "  in {}" >&2; exit 1; }' <<<"$headers"; then
    fail "a public header does not compile on its own (it needs what is not installed?)"
fi

echo "--- the examples with find_package"
ex=$root/examples
cp -r "$doc/examples" "$ex"
if ! cmake -S "$ex" -B "$ex/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$usr" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$root/cmake.log" 2>&1 ||
   ! cmake --build "$ex/build" >>"$root/cmake.log" 2>&1; then
    cat "$root/cmake.log" >&2
    fail "the examples do not build against the package"
fi
if grep -q -F "$src/" "$ex/build/compile_commands.json" "$ex/build/build.ninja" 2>/dev/null; then
    fail "the examples' build reaches into the source tree"
fi

echo "--- identify.cpp with pkg-config"
export PKG_CONFIG_PATH=$usr/lib/$arch/pkgconfig
# shellcheck disable=SC2046
g++ -std=c++20 -O1 -Wall -Wextra -Werror -o "$ex/identify-pc" "$ex/identify.cpp" $(pkg-config --cflags --libs r62-sim) ||
    fail "identify.cpp does not build with pkg-config"
pkg-config --libs r62-sim

bin=$ex/build
# Runs a program; checks its exit code and, when given, its stdout against a file.
run() { # expected-code expected-stdout-or-empty command...
    local want=$1 expect=$2 code=0
    shift 2
    "$@" >"$root/out" 2>"$root/err" || code=$?
    sed 's/^/  /' "$root/out"
    [ "$code" -eq "$want" ] || { cat "$root/err" >&2; fail "$(basename "$1") exited with $code, not $want"; }
    if [ -n "$expect" ]; then diff -u "$expect" "$root/out" >&2 || fail "$(basename "$1") printed other lines"; fi
}

cat >"$root/identify.out" <<'EOF'
converter 0
board type 88
firmware 1.31
fpga 2.3
matrix 48 x 48
converter type 9, id 04036015
description R62 FT-X USB
serial R62SIM01
driver version 135720
EOF
echo "--- r62-identify --simulate (find_package, then pkg-config)"
run 0 "$root/identify.out" "$bin/r62-identify" --simulate
run 0 "$root/identify.out" "$ex/identify-pc" --simulate
run 1 "" "$bin/r62-identify" --bogus

echo "--- r62-acquire --simulate: 300,000 bytes at the link rate"
run 0 "" "$bin/r62-acquire" --simulate --bytes=300000 --output="$root/acq.bin"
[ "$(stat -c %s "$root/acq.bin")" -eq 300000 ] || fail "the acquisition file is not 300000 bytes"
grep -q "^the file matches what the simulated board sent" "$root/out" || fail "the acquisition file differs"
grep -q "bytes/s" "$root/err" && fail "a progress line without a terminal"

echo "--- r62-acquire --simulate on a terminal: the progress line"
script -qefc "$bin/r62-acquire --simulate --bytes=200000 --output=$root/acq2.bin" "$root/typescript" \
    >/dev/null 2>&1 || fail "r62-acquire on a terminal failed"
grep -a -q -E '[0-9]+ bytes, [0-9]+ bytes/s' "$root/typescript" || fail "no progress line on a terminal"
tr '\r' '\n' <"$root/typescript" | grep -a -E 'bytes/s' | tail -n 1 | sed 's/^/  /'

echo "--- r62-acquire --simulate, stopped by SIGINT"
"$bin/r62-acquire" --simulate --output="$root/acq3.bin" >"$root/out" 2>"$root/err" &
pid=$!
# Until the acquisition runs: the file grows.
for _ in $(seq 100); do
    [ "$(stat -c %s "$root/acq3.bin" 2>/dev/null || echo 0)" -gt 0 ] && break
    sleep 0.1
done
kill -INT "$pid"
code=0
wait "$pid" || code=$?
pid=""
sed 's/^/  /' "$root/out"
[ "$code" -eq 130 ] || fail "r62-acquire stopped by SIGINT exited with $code, not 130"
grep -q "^the file matches what the simulated board sent" "$root/out" ||
    fail "the interrupted acquisition's file differs"

echo "--- r62-wifi against a simulated board on a TCP port"
"$build/tests/package/r62_tcp_board" >"$root/port" &
server=$!
for _ in $(seq 100); do
    [ -s "$root/port" ] && break
    sleep 0.1
done
port=$(cat "$root/port")
cat >"$root/wifi.out" <<EOF
127.0.0.1:$port: board type 88, matrix 48 x 48
value 3: 287 (0x011F)
EOF
run 0 "$root/wifi.out" "$bin/r62-wifi" --host=127.0.0.1 --port="$port"
kill -TERM "$server"
wait "$server" || fail "the TCP board server failed"
server=""
# The server is gone: nothing listens on the port any more.
run 2 "" "$bin/r62-wifi" --host=127.0.0.1 --port="$port"
grep -q "refused" "$root/err" || fail "r62-wifi to a closed port: $(cat "$root/err")"

[ "$failed" -eq 0 ] || exit 1
echo "library checks passed"
