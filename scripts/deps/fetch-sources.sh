#!/usr/bin/env bash
# Fetches the Debian source packages of the codec libraries (with Debian's
# patches applied) into the dependency cache, through an apt configuration of
# our own: the machine's sources, lists and caches stay untouched. Writes
# <cache>/src/packages.txt, one "name version folder" line per package, with
# the version taken from what apt fetched. A no-op once that file exists.
#
#   scripts/deps/fetch-sources.sh [cache folder]   (default: .deps of the checkout)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cache="${1:-${LUMENFEED_DEPS_DIR:-$here/.deps}}"
packages=(libjpeg-turbo libpng1.6)
src="$cache/src"
[ -f "$src/packages.txt" ] && exit 0

apt_root="$cache/apt"
mkdir -p "$apt_root/lists/partial" "$apt_root/cache/archives/partial" "$src"
opts=(-o "Dir::Etc::sourcelist=$here/scripts/deps/debian-sources.list" -o Dir::Etc::sourceparts=-
  -o "Dir::State::Lists=$apt_root/lists" -o "Dir::Cache=$apt_root/cache"
  -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Sandbox::User=root)
apt-get -q "${opts[@]}" update
staging="$(mktemp -d "$src/.fetch.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
(cd "$staging" && apt-get -q "${opts[@]}" source "${packages[@]}")

list="$staging/packages.txt"
: >"$list"
for name in "${packages[@]}"; do
  dsc="$(ls "$staging"/"$name"_*.dsc)"
  version="$(sed -n 's/^Version: *//p' "$dsc" | head -n 1)"
  upstream="${version#*:}"
  upstream="${upstream%-*}"
  folder="$name-$upstream"
  [ -d "$staging/$folder" ] || { echo "apt-get source left no $folder" >&2; exit 1; }
  rm -rf "${src:?}/$folder"
  mv "$staging/$folder" "$src/$folder"
  echo "$name $version $src/$folder" >>"$list"
done
mv "$list" "$src/packages.txt"
cat "$src/packages.txt"
