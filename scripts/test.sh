#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Exits
# non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
./scripts/install-deps.sh
./scripts/build.sh
. scripts/wine-env.sh
wine_env_start
status=0
ctest --test-dir build/win32 --output-on-failure -j 6 || status=1
if [ -f build/win64/CTestTestfile.cmake ]; then
  ctest --test-dir build/win64 --output-on-failure -j 2 || status=1
fi
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  bash "$extra" || status=1
done
exit $status
