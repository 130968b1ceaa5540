#!/usr/bin/env bash
# Benchmark of the transfer-image path (not a test). Generates photo-like
# pictures (smooth shading, edges, grain) of 24 MP and 2 MP, saves each as
# JPEG (cjpeg -quality 90) and PNG (pnmtopng), and times, interleaved, run
# after run:
#   - the shipped path: the mingw build's code under Wine, in process (open,
#     decode, convert, encode the BMP image bytes), one process a run;
#   - djpeg -bmp and pngtopnm (Debian's, the same library versions) on the
#     same files, output to /dev/null, process start included.
# Prints the medians, the ratios and the peak working set during the decode
# as a multiple of the BMP's size; then the same path built natively (clang
# -O2, 32-bit, the same codec sources) in one process next to the tools.
#   scripts/bench.sh [RUNS (>= 7)]
#
# With "wine" first: the cost of a log record and of a memory transfer of a
# 24 MP picture in 64 KiB strips against the copy with the red/blue swap,
# in one process under Wine (bench/log_xfer_bench.cpp), printed as ratios.
#   scripts/bench.sh wine [RUNS] [WIDTH] [HEIGHT]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [ "${1:-}" = wine ]; then
  shift
  ./scripts/build.sh
  . scripts/wine-env.sh
  wine_env_start
  cd build/win32/bench
  wine log_xfer_bench.exe "$@"
  exit 0
fi
runs="${1:-7}"
[ "$runs" -ge 7 ] || { echo "at least 7 runs" >&2; exit 2; }
for tool in cjpeg djpeg pnmtopng pngtopnm clang++ wine; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
done
./scripts/build.sh >/dev/null
cmake --build build/win32 --target image_bench >/dev/null
exe="$here/build/win32/bench/image_bench.exe"

# The native build of the same code and codec sources.
out="$here/build/bench"
mkdir -p "$out"
cache="${LUMENFEED_DEPS_DIR:-$here/.deps}"
prefix="$(scripts/deps/build-codecs.sh "$cache" - clang /usr/lib32/libz.a /usr/include -m32 -O2)"
clang++ -m32 -std=c++20 -O2 -Wall -Wextra -I"$here/src" -isystem "$prefix/include" \
  -o "$out/image_bench" bench/image_bench.cpp src/image_codec.cpp src/image_codec_jpeg.cpp \
  src/image_codec_png.cpp src/image_file.cpp src/image_file_native.cpp src/stb_bmp.cpp src/error.cpp \
  "$prefix/lib/libpng.a" /usr/lib32/libz.a "$prefix/lib/libjpeg.a"

files=()
for size in 6000x4000 1732x1155; do
  w="${size%x*}"
  h="${size#*x}"
  ppm="$out/picture_$size.ppm"
  [ -f "$ppm" ] || "$out/image_bench" gen "$ppm" "$w" "$h"
  [ -f "$out/picture_$size.jpg" ] && [ "$out/picture_$size.jpg" -nt "$ppm" ] ||
    cjpeg -quality 90 "$ppm" >"$out/picture_$size.jpg"
  [ -f "$out/picture_$size.png" ] && [ "$out/picture_$size.png" -nt "$ppm" ] ||
    pnmtopng "$ppm" >"$out/picture_$size.png" 2>/dev/null
  files+=("$out/picture_$size.jpg" "$out/picture_$size.png")
done

. scripts/wine-env.sh
wine_env_start >/dev/null 2>&1

now_ms() { echo $(( $(date +%s%N) / 1000 )); }  # microseconds
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A ours tools peaks
for f in "${files[@]}"; do
  case "$f" in *.jpg) tool=(djpeg -bmp "$f") ;; *) tool=(pngtopnm "$f") ;; esac
  wine "$exe" once "$(winepath -w "$f")" >/dev/null  # page cache
  "${tool[@]}" >/dev/null
  for ((i = 0; i < runs; i++)); do
    read -r _ ms _ peak _ bmp < <(wine "$exe" once "$(winepath -w "$f")" | tr -d '\r')
    ours[$f]+="$ms "
    peaks[$f]+="$(awk -v p="$peak" -v b="$bmp" 'BEGIN { printf "%.2f", p / b }') "
    t0="$(now_ms)"
    "${tool[@]}" >/dev/null
    t1="$(now_ms)"
    tools[$f]+="$(awk -v d=$((t1 - t0)) 'BEGIN { printf "%.1f", d / 1000 }') "
  done
done

echo "shipped path (mingw build under Wine, in process), median of $runs interleaved runs"
printf '%-26s %10s %10s %10s %8s %12s\n' file "ours ms" "tool ms" tool ratio "peak/BMP"
for f in "${files[@]}"; do
  case "$f" in *.jpg) tool=djpeg ;; *) tool=pngtopnm ;; esac
  a="$(tr ' ' '\n' <<<"${ours[$f]}" | grep . | median)"
  b="$(tr ' ' '\n' <<<"${tools[$f]}" | grep . | median)"
  p="$(tr ' ' '\n' <<<"${peaks[$f]}" | grep . | median)"
  printf '%-26s %10.1f %10.1f %10s %7.2fx %11.2fx\n' "$(basename "$f")" "$a" "$b" "$tool" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print a / b }')" "$p"
done
echo
echo "native build (clang -O2 -m32, in process), median of $runs interleaved runs"
"$out/image_bench" time "$runs" "${files[@]}"
