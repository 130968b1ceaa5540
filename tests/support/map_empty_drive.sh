#!/bin/sh
# Maps a drive letter of the Wine prefix to a fresh empty folder:
#   map_empty_drive.sh <letter:> <folder> <default prefix>
# The prefix is $WINEPREFIX when set (a run of scripts/test.sh), else the
# default that scripts/wine-run.sh uses.
set -eu
letter="$1"
folder="$2"
prefix="${WINEPREFIX:-$3}"
rm -rf "$folder"
mkdir -p "$folder" "$prefix/dosdevices"
ln -sfn "$folder" "$prefix/dosdevices/$letter"
