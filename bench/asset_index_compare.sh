#!/usr/bin/env bash
# Runs the change-detection benchmark and, in the same run, sha1sum over the very same files, so
# that the hashing rate of find_changes can be read next to the system tool's.
# Usage: bench/asset_index_compare.sh [build dir]   (default: build)
set -euo pipefail

BUILD_DIR=${1:-build}
export NUV_BENCH_DIR=${NUV_BENCH_DIR:-${TMPDIR:-/tmp}/nuv_asset_index_bench}

"$BUILD_DIR/bench/asset_index_bench" --benchmark_counters_tabular=true

for tree in small large; do
  dir="$NUV_BENCH_DIR/$tree"
  files=$(find "$dir" -type f -not -path '*/.vam/*' | wc -l)
  bytes=$(find "$dir" -type f -not -path '*/.vam/*' -printf '%s\n' | awk '{s+=$1} END {print s}')
  # Warm-up pass so both tools read from the page cache.
  find "$dir" -type f -not -path '*/.vam/*' -print0 | xargs -0 sha1sum >/dev/null
  best=""
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    find "$dir" -type f -not -path '*/.vam/*' -print0 | xargs -0 sha1sum >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  awk -v t="$best" -v f="$files" -v b="$bytes" -v name="$tree" 'BEGIN {
    printf "sha1sum %-6s best of 3: %8.1f ms  %10.0f files/s  %8.1f MB/s\n",
           name, t * 1000, f / t, b / t / 1e6 }'
done
