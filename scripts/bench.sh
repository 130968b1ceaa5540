#!/usr/bin/env bash
# Benchmark of the transfer-image path (not a test): builds the decoding code
# natively (it is free of windows.h), generates a large picture, saves it as
# JPEG (cjpeg) and PNG (pnmtopng), and times our decode + convert + BMP
# encode against djpeg -bmp (libjpeg-turbo) and pngtopnm (netpbm, libpng) on
# the same files in the same run. Prints the median of RUNS runs.
#   scripts/bench.sh [RUNS] [WIDTH] [HEIGHT]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-7}"
width="${2:-6000}"
height="${3:-4000}"
for tool in g++ cjpeg djpeg pnmtopng pngtopnm; do
  command -v "$tool" >/dev/null || { echo "missing $tool (libjpeg-turbo-progs, netpbm, g++)" >&2; exit 1; }
done
out="$here/build/bench"
mkdir -p "$out"
g++ -std=c++20 -O2 -Wall -Wextra -I"$here/src" -o "$out/image_bench" \
  "$here/bench/image_bench.cpp" "$here/src/image_codec.cpp" "$here/src/image_file.cpp" \
  "$here/src/image_file_native.cpp" "$here/src/stb_bmp.cpp" "$here/src/stb_jpeg.cpp" "$here/src/stb_png.cpp"
ppm="$out/picture_${width}x${height}.ppm"
[ -f "$ppm" ] || "$out/image_bench" gen "$ppm" "$width" "$height"
[ -f "$out/picture.jpg" ] && [ "$out/picture.jpg" -nt "$ppm" ] || cjpeg -quality 90 "$ppm" >"$out/picture.jpg"
[ -f "$out/picture.png" ] && [ "$out/picture.png" -nt "$ppm" ] || pnmtopng "$ppm" >"$out/picture.png" 2>/dev/null
echo "picture ${width}x${height}; $(stat -c %s "$out/picture.jpg") bytes JPEG, $(stat -c %s "$out/picture.png") bytes PNG; median of $runs runs"
echo "ours: open + decode + RGB + BMP bytes in memory (g++ -O2, $(uname -m)); tools write to /dev/null"
"$out/image_bench" time "$runs" "$out/picture.jpg" "$out/picture.png" "$ppm"
