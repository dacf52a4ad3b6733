#!/bin/sh
# Renders the application's icon set from apps/quorvane/backend/icons/source.svg with Debian's
# image tools (imagemagick, icnsutils). A developer tool: the outputs are committed.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/apps/quorvane/backend/icons"
source="$dir/source.svg"

for tool in convert png2icns; do
    command -v "$tool" >/dev/null || { echo "make-icons: $tool is missing (apt-get install imagemagick icnsutils)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { # size output
    convert -background none -density 384 "$source" -resize "$1x$1" \
        -depth 8 -define png:color-type=6 -strip "$2"
}

for size in 16 32 48 128 256 512; do
    render "$size" "$work/$size.png"
done

cp "$work/32.png" "$dir/32x32.png"
cp "$work/128.png" "$dir/128x128.png"
cp "$work/256.png" "$dir/128x128@2x.png"
png2icns "$dir/icon.icns" "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" \
    "$work/512.png" >/dev/null
convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$dir/icon.ico"

# The default window icon: 32 x 32 raw pixels, red, green, blue, alpha.
convert "$work/32.png" -depth 8 "rgba:$dir/icon-32.rgba"
bytes=$(wc -c <"$dir/icon-32.rgba")
[ "$bytes" -eq 4096 ] || { echo "make-icons: icon-32.rgba has $bytes bytes, not 4096" >&2; exit 1; }

echo "make-icons: wrote $dir"
