#!/usr/bin/env bash
# Peak resident memory (VmHWM) of `nuv-assets download` for a version of many files (200,000 by
# default), against the simulated server. The asset folder already holds every file (hard links
# to the seed), so the run is: fetch the index, store .vam/index.json, fetch the ignore rules and
# compare the folder with the index (one checksum per file); no file content is fetched. What
# remains is what the index costs: its REST body, its records, its file and the comparison.
# Usage: bench/index_memory.sh [build dir]   (default: build)
# NUV_BENCH_FILES sets the number of files; NUV_BENCH_DIR the work folder.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
CLI="$BUILD_DIR/nuv-assets"
WORK=${NUV_BENCH_DIR:-${TMPDIR:-/tmp}/nuv_index_memory_bench}
TOKEN=bench-token
FILES=${NUV_BENCH_FILES:-200000}

# shellcheck source=bench/ports.sh
. "$ROOT/bench/ports.sh"

rm -rf "$WORK"
mkdir -p "$WORK/seed/Big/1" "$WORK/out"
echo "seeding $FILES files as dirNN/subN/file_NNNNNN.txt"
/usr/bin/python3 - "$WORK/seed/Big/1" "$FILES" <<'PY'
import os, sys
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    sub = os.path.join(folder, f"dir{i % 100:02d}", f"sub{(i // 100) % 10}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"file_{i:06d}.txt"), "w") as f:
        f.write(f"content of file {i}\n")
PY
printf '{"asset_type": "Generic"}' > "$WORK/seed/Big/asset.json"

SIM_PORT=$(free_port)
/usr/bin/python3 "$ROOT/tools/sim/nuv_sim.py" --port "$SIM_PORT" --compat-token "$TOKEN" \
  --assets-seed "$WORK/seed" > "$WORK/sim.log" 2>&1 &
SIM_PID=$!
trap 'kill $SIM_PID 2>/dev/null; true' EXIT
wait_port "$SIM_PORT" 1200

INDEX_BYTES=$(curl -s -H "Authorization: Bearer $TOKEN" \
  "http://127.0.0.1:$SIM_PORT/asset_manager/api/v1/assets/Big/versions/1/index" | wc -c)
echo "index body: $INDEX_BYTES bytes"

# The folder as a finished download of that version leaves it.
cp -al "$WORK/seed/Big/1" "$WORK/out/Big"
CMD="$CLI -s http://127.0.0.1:$SIM_PORT --token $TOKEN download $WORK/out Big 1"
$CMD > /dev/null 2>&1  # the ignore rules arrive; the page cache is warm
for run in 1 2 3; do
  /usr/bin/time -o "$WORK/time.txt" \
    -f "download of a $FILES-file version, nothing to fetch (run $run): %M KiB VmHWM, %e s" \
    $CMD > /dev/null 2>&1
  cat "$WORK/time.txt"
done
echo ".vam/index.json: $(wc -c < "$WORK/out/Big/.vam/index.json") bytes"
rm -rf "$WORK"
