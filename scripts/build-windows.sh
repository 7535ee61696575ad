#!/usr/bin/env bash
# Cross-builds for 64-bit Windows into build-win/ (MinGW-w64), installing what it needs
# from apt when missing, and the installer build-win/r62-update-<version>-setup.exe (NSIS)
# from what `cmake --install` stages in build-win/stage. Extra arguments go to cmake's
# configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 nlohmann-json3-dev googletest \
    nsis doxygen icoutils

jobs=${R62_JOBS:-2}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset windows -B build-win -DR62_REFERENCE=ON "${launcher[@]}" "$@"
cmake --build build-win -j"$jobs"

# The installer: what was staged, stripped, and the lists of its files to put in and to
# take out again.
stage=build-win/stage
rm -rf "$stage"
cmake --install build-win --prefix "$stage" --strip --component program >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
files=build-win/installer-files.nsh
{
    echo '!macro R62_INSTALL_FILES'
    (cd "$stage" && find . -type d | sort) | while read -r dir; do
        dir=${dir#.}
        echo "  SetOutPath \"\$INSTDIR${dir//\//\\}\""
        find "$stage$dir" -maxdepth 1 -type f | sort | while read -r file; do
            echo "  File \"$PWD/$file\""
        done
    done
    echo '!macroend'
    echo '!macro R62_DELETE_FILES'
    (cd "$stage" && find . -type f | sort) | while read -r file; do
        file=${file#.}
        echo "  Delete \"\$INSTDIR${file//\//\\}\""
    done
    # The folders, the deepest first; the program's own last, by the uninstaller.
    (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r dir; do
        dir=${dir#.}
        echo "  RMDir \"\$INSTDIR${dir//\//\\}\""
    done
    echo '!macroend'
} >"$files"
makensis -V2 -DVERSION="$version" -DSTAGE="$PWD/$stage" -DFILES="$PWD/$files" \
    -DOUTFILE="$PWD/build-win/r62-update-$version-setup.exe" packaging/windows/r62-update.nsi

# The driver library for MinGW-w64 programs, beside the installer; checked by building an
# example against what the zip holds alone (scripts/windows-library-check.sh runs it).
rm -f build-win/r62-update-dev-*.zip
(cd build-win && cpack -G ZIP >/dev/null)
scripts/windows-library-check.sh "build-win/r62-update-dev-$version-win64.zip"
