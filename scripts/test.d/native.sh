#!/usr/bin/env bash
# The native build of the code that reads outside data (cmake/native.cmake):
# its unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, then
# every fuzz target of fuzz/ for a bounded time, all targets at once. Fails on
# any failing test and on any crash, leak, time-out or memory blow-up a fuzz
# target finds; the input that did it is left in build/native/fuzz/artifacts.
#
#   LUMENFEED_FUZZ_SECONDS   seconds per target (default 60)
#   LUMENFEED_FUZZ_RUNS      or a number of runs per target instead (the long
#                            campaign: LUMENFEED_FUZZ_RUNS=1000000)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
build=build/native
seconds="${LUMENFEED_FUZZ_SECONDS:-60}"
runs="${LUMENFEED_FUZZ_RUNS:-}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLUMENFEED_NATIVE=ON -DLUMENFEED_OUT_DIR="$here/$build/out"
fi
cmake --build "$build" -j "$(nproc)"

status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

# Each target keeps the corpus it has grown (build/native/fuzz/corpus/<name>)
# and starts from the generated seeds as well.
corpus_root="$build/fuzz/corpus"
artifacts_root="$build/fuzz/artifacts"
logs="$build/fuzz/logs"
mkdir -p "$corpus_root" "$artifacts_root" "$logs"
if [ -n "$runs" ]; then
  budget=(-runs="$runs")
else
  budget=(-max_total_time="$seconds")
fi

pids=()
names=()
while read -r name seeds; do
  [ -n "$name" ] || continue
  extra=()
  stack_kb=""
  case "$name" in
    # Past the file reader's 8 KiB buffer, so refills, skips and rewinds
    # across it are reached too.
    fuzz_image_*) extra=(-max_len=32768) ;;
    # Room for keys of tens of thousands of parts, on the 1 MiB stack of a
    # Windows thread: a tree deep enough to overflow it must be found.
    fuzz_config) extra=(-max_len=65536); stack_kb=1024 ;;
    # Room for long sequences of triplets with their records.
    fuzz_triplets) extra=(-max_len=16384) ;;
  esac
  mkdir -p "$corpus_root/$name" "$artifacts_root/$name"
  (
    if [ -n "$stack_kb" ]; then ulimit -s "$stack_kb"; fi
    exec "$build/fuzz/$name" "${budget[@]}" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts_root/$name/" "${extra[@]}" \
      "$corpus_root/$name" "$seeds" >"$logs/$name.log" 2>&1
  ) &
  pids+=("$!")
  names+=("$name")
done <"$build/fuzz/targets.txt"

for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    done_runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)"
    echo "fuzz $name: ${done_runs:-?} runs, no fault"
  else
    status=1
    echo "fuzz $name: FAULT (log: $logs/$name.log, inputs: $artifacts_root/$name/)"
    grep -E "ERROR:|runtime error|SUMMARY|fuzz \(|fuzz:" "$logs/$name.log" | head -20 || true
  fi
done
exit $status
