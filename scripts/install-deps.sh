#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (as root), once, and
# fetches the codec libraries' Debian source packages into the dependency
# cache (.deps, or LUMENFEED_DEPS_DIR; scripts/deps/fetch-sources.sh), which
# the builds compile once and then reuse.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
packages=(cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine32:i386 wine64 xvfb xauth x11-utils xdotool
  imagemagick libtomlplusplus-dev libstb-dev googletest b3sum fonts-dejavu-core clang libclang-rt-14-dev
  libjpeg-turbo-progs netpbm g++ python3 gcc-multilib lib32stdc++-12-dev
  dpkg-dev nasm libz-mingw-w64-dev zlib1g-dev lib32z1-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
"$here/scripts/deps/fetch-sources.sh"
