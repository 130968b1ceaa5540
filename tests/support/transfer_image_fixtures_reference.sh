#!/usr/bin/env bash
# Makes the reference images of the pixel tests: small JPEG and PNG files of
# every layout the decoders take, written by Debian's cjpeg, pnmtopng and
# ImageMagick, each next to what Debian's own decoders make of it (djpeg -bmp
# for a JPEG, pngtopnm for a PNG). cases.txt lists "file reference" pairs.
#
#   transfer_image_fixtures_reference.sh <output folder>
set -euo pipefail
out="$1"
rm -rf "$out"
mkdir -p "$out"
cd "$out"
cases=()

# Photo-like sources: a plasma fractal (fixed seed), odd sizes so that BMP
# rows carry fill bytes and chroma blocks are partial.
convert -seed 7 -size 61x37 plasma:fractal -depth 8 ppm:colour.ppm
convert -seed 11 -size 64x48 plasma:fractal -depth 8 ppm:even.ppm
convert -seed 7 -size 61x37 plasma:fractal -depth 16 ppm:colour16.ppm
ppmtopgm colour.ppm >grey.pgm
convert -size 61x37 gradient:white-black -depth 8 pgm:mask.pgm
printf 'P6\n1 1\n255\n\x10\x80\xf0' >dot.ppm

jpeg() {  # name source cjpeg-options...
  local name="$1" source="$2"
  shift 2
  cjpeg "$@" -outfile "$name.jpg" "$source"
  cases+=("$name.jpg $name.jpg.bmp")
}
jpeg baseline-420 colour.ppm -quality 85
jpeg baseline-444 colour.ppm -quality 95 -sample 1x1
jpeg baseline-422 even.ppm -sample 2x1
jpeg progressive colour.ppm -progressive
jpeg arithmetic colour.ppm -arithmetic
jpeg arithmetic-progressive even.ppm -arithmetic -progressive
jpeg restart-optimized colour.ppm -restart 1 -optimize
jpeg grey grey.pgm -quality 90
jpeg grey-progressive grey.pgm -progressive
jpeg rgb colour.ppm -rgb
jpeg one-pixel dot.ppm
convert colour.ppm -colorspace CMYK -quality 90 cmyk.jpg
cases+=("cmyk.jpg cmyk.jpg.bmp")
for c in "${cases[@]}"; do
  set -- $c
  djpeg -bmp -outfile "$2" "$1"
done

png() {  # name source pnmtopng-options...
  local name="$1" source="$2"
  shift 2
  pnmtopng "$@" "$source" >"$name.png" 2>/dev/null
  cases+=("$name.png $name.png.pnm")
}
png rgb8 colour.ppm
png rgb8-interlaced colour.ppm -interlace
png rgba8 colour.ppm -alpha=mask.pgm
png grey8 grey.pgm
png grey-alpha8 grey.pgm -alpha=mask.pgm
pnmdepth 1 grey.pgm >grey1.pgm
pnmdepth 3 grey.pgm >grey2.pgm
pnmdepth 15 grey.pgm >grey4.pgm
png grey1 grey1.pgm
png grey2 grey2.pgm
png grey4-interlaced grey4.pgm -interlace
pnmquant 16 colour.ppm >quant16.ppm 2>/dev/null
pnmquant 200 colour.ppm >quant200.ppm 2>/dev/null
png palette4 quant16.ppm
png palette8 quant200.ppm
png palette-transparent quant16.ppm -transparent="$(ppmhist -noheader quant16.ppm | awk 'NR == 1 { printf "rgb:%02x/%02x/%02x", $1, $2, $3 }')"
png rgb16 colour16.ppm
png rgb16-interlaced colour16.ppm -interlace
pnmdepth 65535 mask.pgm >mask16.pgm
ppmtopgm colour16.ppm >grey16.pgm
png grey-alpha16-interlaced grey16.pgm -alpha=mask16.pgm -interlace
png rgba16 colour16.ppm -alpha=mask16.pgm
for c in "${cases[@]}"; do
  set -- $c
  case "$1" in *.png) pngtopnm "$1" >"$2" ;; esac
done
printf '%s\n' "${cases[@]}" >cases.txt
rm -f ./*.ppm ./*.pgm
