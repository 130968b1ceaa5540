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
passed=0
failed=0
summary="$(mktemp)"

# Runs one ctest tree and adds its counts to the totals.
run_ctest() {
  ctest --test-dir "$1" --output-on-failure -j "$2" | tee "$summary" || status=1
  local line total bad
  line="$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$summary" | tail -n 1 || true)"
  if [ -z "$line" ]; then status=1; failed=$((failed + 1)); return; fi
  total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")"
  bad="$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")"
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

run_ctest build/win32 6
if [ -f build/win64/CTestTestfile.cmake ]; then
  run_ctest build/win64 2
fi
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $extra"
  if bash "$extra"; then passed=$((passed + 1)); else status=1; failed=$((failed + 1)); fi
done
rm -f "$summary"
echo
echo "summary: $passed passed, $failed failed"
exit $status
