#!/usr/bin/env bash
# Builds the static codec libraries (libjpeg-turbo with its SIMD code, libpng)
# from the fetched sources for one kind of target, once: a later call with the
# same sources, compilers and flags finds them done. Prints the folder that
# holds include/ and lib/.
#
#   scripts/deps/build-codecs.sh <cache> <toolchain file or -> <C compiler> \
#     <zlib library> <zlib include folder> [C flags...]
set -euo pipefail
cache="$1"
toolchain="$2"
cc="$3"
zlib_lib="$4"
zlib_include="$5"
shift 5
cflags="$*"
list="$cache/src/packages.txt"
[ -f "$list" ] || { echo "no codec sources in $cache (run scripts/install-deps.sh)" >&2; exit 1; }
jpeg_src="$(awk '$1 == "libjpeg-turbo" { print $3 }' "$list")"
png_src="$(awk '$1 == "libpng1.6" { print $3 }' "$list")"

key="$(printf '%s\n' "$(cat "$list")" "$toolchain" "$cc" "$("$cc" --version | head -n 1)" "$zlib_lib" "$cflags" \
  "$(cat "${BASH_SOURCE[0]}")" | sha256sum | cut -c1-16)"
prefix="$cache/codecs-$key"
if [ -f "$prefix/done" ]; then
  echo "$prefix"
  exit 0
fi

work="$cache/build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
[ "$toolchain" != - ] && common+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
jobs="${LUMENFEED_DEPS_JOBS:-4}"
log="$work/build.log"
step() {
  "$@" >>"$log" 2>&1 || { tail -n 40 "$log" >&2; echo "codec build failed: $*" >&2; exit 1; }
}
step cmake -S "$jpeg_src" -B "$work/jpeg" "${common[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DWITH_TURBOJPEG=OFF \
  -DWITH_JAVA=OFF -DWITH_ARITH_DEC=ON
step cmake --build "$work/jpeg" --target jpeg-static -j "$jobs"
step cmake -S "$png_src" -B "$work/png" "${common[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_HARDWARE_OPTIMIZATIONS=ON \
  -DZLIB_LIBRARY="$zlib_lib" -DZLIB_INCLUDE_DIR="$zlib_include"
step cmake --build "$work/png" --target png_static -j "$jobs"

cp "$work/jpeg/libjpeg.a" "$prefix/lib/libjpeg.a"
# Our own memory manager takes the place of the library's malloc-based one,
# so that every byte it asks for is counted against the decoding budget.
ar d "$prefix/lib/libjpeg.a" jmemnobs.c.o jmemnobs.c.obj 2>/dev/null || true
if ar t "$prefix/lib/libjpeg.a" | grep -q jmemnobs; then
  echo "jmemnobs still in libjpeg.a" >&2
  exit 1
fi
cp "$jpeg_src"/{jpeglib.h,jmorecfg.h,jerror.h,jmemsys.h} "$work/jpeg/jconfig.h" "$prefix/include/"
cp "$(ls "$work"/png/libpng*.a | head -n 1)" "$prefix/lib/libpng.a"
cp "$png_src"/{png.h,pngconf.h} "$work/png/pnglibconf.h" "$prefix/include/"
grep -E '^(libjpeg-turbo|libpng1.6) ' "$list" | cut -d' ' -f1,2 >"$prefix/versions.txt"
touch "$prefix/done"
rm -rf "$work"
echo "$prefix"
