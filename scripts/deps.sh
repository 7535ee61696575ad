#!/usr/bin/env bash
# Installs the Debian packages the build needs, or the ones named, when any is missing.
set -euo pipefail
packages=("$@")
[ $# -gt 0 ] || packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          qt6-base-dev qt6-base-dev-tools libgl-dev libftdi1-dev libusb-1.0-0-dev
          nlohmann-json3-dev xvfb xauth locales clang libclang-rt-14-dev llvm-14 dpkg-dev
          help2man librsvg2-bin python3-jsonschema)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
