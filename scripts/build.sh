#!/usr/bin/env bash
# Cross-builds lumenfeed.dll (32-bit) and triggerpad.exe (64-bit) into build/out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
if [ ! -f build/win32/CMakeCache.txt ]; then
  echo "== Configuring the 32-bit build (first run only)"
  cmake -S . -B build/win32 "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-i686.cmake"
fi
echo "== Building lumenfeed.dll, its tests and tools (32-bit; about a minute the first time)"
cmake --build build/win32 -j "$jobs"
if [ -f provider/CMakeLists.txt ]; then
  if [ ! -f build/win64/CMakeCache.txt ]; then
    echo "== Configuring the 64-bit build of triggerpad (first run only)"
    cmake -S provider -B build/win64 "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-x86_64.cmake" -DLUMENFEED_OUT_DIR="$here/build/out"
  fi
  echo "== Building triggerpad.exe (64-bit)"
  cmake --build build/win64 -j "$jobs"
fi
