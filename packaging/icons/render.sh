#!/bin/sh
# Renders r62-update.svg into the PNG sizes the hicolor theme is given (rsvg-convert,
# from librsvg2-bin). With --check, compares the renderings with the committed files
# instead of writing them.
set -eu
dir=$(cd "$(dirname "$0")" && pwd)
check=no
[ "${1:-}" = --check ] && check=yes
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" "$dir/r62-update.svg" -o "$tmp/$size.png"
    if [ "$check" = yes ]; then
        cmp -s "$tmp/$size.png" "$dir/$size.png" || {
            echo "icons/$size.png is not the rendering of r62-update.svg (run icons/render.sh)" >&2
            status=1
        }
    else
        cp "$tmp/$size.png" "$dir/$size.png"
    fi
done
exit $status
