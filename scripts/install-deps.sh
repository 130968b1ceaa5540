#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (as root), once.
set -euo pipefail
packages=(cmake ninja-build g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-i686 binutils-mingw-w64-x86-64 wine wine32:i386 wine64 xvfb xauth x11-utils xdotool
  imagemagick libtomlplusplus-dev libstb-dev googletest b3sum fonts-dejavu-core clang libclang-rt-14-dev
  libjpeg-turbo-progs netpbm g++ python3 gcc-multilib lib32stdc++-12-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
