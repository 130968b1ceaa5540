#!/usr/bin/env bash
# Runs a Windows program under Wine in the test run's prefix (made once per
# run by scripts/test.sh; a private one under build/ otherwise).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$here/build/wineprefix"
fi
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
fi
exec wine "$@"
