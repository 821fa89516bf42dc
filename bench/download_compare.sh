#!/usr/bin/env bash
# Suite download speed and memory, in one run:
#   1. a version of 1000 files of 256 KiB into an empty folder: `nuv-assets download` against
#      `curl --parallel --parallel-max 6` fetching the same URLs;
#   2. a no-op re-download of the same version (everything matches) against sha1sum over the
#      same files;
#   3. peak resident memory of the downloads, and of one 1 GiB file.
# The file area is nginx serving files from disk on loopback, proxying the REST interface to the
# simulated server. Needs the build (nuv-assets), nginx, hyperfine and GNU time (scripts/setup).
# Usage: bench/download_compare.sh [build dir]   (default: build)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build}" && pwd)
CLI="$BUILD_DIR/nuv-assets"
WORK=${NUV_BENCH_DIR:-${TMPDIR:-/tmp}/nuv_download_bench}
TOKEN=bench-token
FILES=${NUV_BENCH_FILES:-1000}
FILE_KIB=${NUV_BENCH_FILE_KIB:-256}
HUGE_MIB=${NUV_BENCH_HUGE_MIB:-1024}

# shellcheck source=bench/ports.sh
. "$ROOT/bench/ports.sh"

rm -rf "$WORK"
mkdir -p "$WORK/seed/Bench/1" "$WORK/seed/Huge/1" "$WORK/www/assets" "$WORK/nginx"
echo "seeding $FILES files of $FILE_KIB KiB and one file of $HUGE_MIB MiB"
/usr/bin/python3 - "$WORK/seed/Bench/1" "$FILES" "$FILE_KIB" <<'PY'
import os, sys
folder, count, kib = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    sub = os.path.join(folder, f"d{i // 100:02d}")
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, f"f{i:04d}.bin"), "wb") as f:
        f.write(os.urandom(kib * 1024))
PY
printf '{"asset_type": "Generic"}' > "$WORK/seed/Bench/asset.json"
printf '{"asset_type": "Generic"}' > "$WORK/seed/Huge/asset.json"
head -c $((HUGE_MIB * 1024 * 1024)) /dev/urandom > "$WORK/seed/Huge/1/huge.bin"

SIM_PORT=$(free_port)
/usr/bin/python3 "$ROOT/tools/sim/nuv_sim.py" --port "$SIM_PORT" --compat-token "$TOKEN" \
  --assets-seed "$WORK/seed" > "$WORK/sim.log" 2>&1 &
SIM_PID=$!
NGINX_PORT=$(free_port)
trap 'kill $SIM_PID 2>/dev/null; [ -f "$WORK/nginx/nginx.pid" ] && kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null; true' EXIT
wait_port "$SIM_PORT"

# The file area on disk: every remote path of both versions linked to its seed file.
/usr/bin/python3 - "$SIM_PORT" "$TOKEN" "$WORK" "$NGINX_PORT" <<'PY'
import json, os, sys, urllib.parse, urllib.request
port, token, work, nginx_port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
quote = lambda path: urllib.parse.quote(path, safe="/-._~")
def api(path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}/asset_manager/api/v1{path}",
                                 headers={"Authorization": f"Bearer {token}"})
    return json.load(urllib.request.urlopen(req))
urls = []
for asset in ("Bench", "Huge"):
    index = api(f"/assets/{asset}/versions/1/index")
    for e in index["entries"]:
        # Remote paths are plain text; nginx decodes the request path back to it.
        disk = os.path.join(work, "www", "assets", e["remote_path"].lstrip("/"))
        os.makedirs(os.path.dirname(disk), exist_ok=True)
        source = os.path.join(work, "seed", asset, "1", e["local_path"])
        if os.path.exists(source):
            os.link(source, disk)
        else:  # the ignore rules the simulator added
            with open(disk, "wb") as f:
                f.write(urllib.request.urlopen(f"http://127.0.0.1:{port}/assets{quote(e['remote_path'])}").read())
        if asset == "Bench" and e["local_path"] != ".vamignore":
            urls.append((f"http://127.0.0.1:{nginx_port}/assets{quote(e['remote_path'])}", e["local_path"]))
with open(os.path.join(work, "curl.cfg"), "w") as cfg:
    for url, local in urls:
        cfg.write(f'url = "{url}"\noutput = "{local}"\n')
PY

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location /assets/ { root $WORK/www; }
    location /asset_manager/ { proxy_pass http://127.0.0.1:$SIM_PORT; }
  }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx"
wait_port "$NGINX_PORT"

CMD="$CLI -s http://127.0.0.1:$NGINX_PORT --token $TOKEN"
echo
echo "== 1. $FILES x $FILE_KIB KiB into an empty folder"
hyperfine --warmup 1 --runs 5 --export-json "$WORK/fresh.json" \
  --prepare "rm -rf $WORK/out $WORK/curl_out && mkdir -p $WORK/curl_out" \
  -n nuv-assets "$CMD download $WORK/out Bench 1" \
  -n curl "cd $WORK/curl_out && curl -s --parallel --parallel-max 6 --create-dirs -K $WORK/curl.cfg"

echo
echo "== 2. no-op re-download against sha1sum of the same files"
rm -rf "$WORK/out" && $CMD download "$WORK/out" Bench 1 > /dev/null 2>&1
hyperfine --warmup 1 --runs 10 --export-json "$WORK/noop.json" \
  -n nuv-assets "$CMD download $WORK/out Bench 1" \
  -n sha1sum "find $WORK/out/Bench -type f -not -path '*/.vam/*' -print0 | xargs -0 sha1sum"

echo
echo "== 3. peak resident memory"
rm -rf "$WORK/out"
/usr/bin/time -f "fresh download of $FILES files: %M KiB peak RSS, %e s" $CMD download "$WORK/out" Bench 1 > /dev/null
/usr/bin/time -f "one $HUGE_MIB MiB file: %M KiB peak RSS, %e s" $CMD download "$WORK/out" Huge 1 > /dev/null
cmp "$WORK/out/Huge/huge.bin" "$WORK/seed/Huge/1/huge.bin" && echo "the $HUGE_MIB MiB file arrived intact"

/usr/bin/python3 - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
def means(name):
    return {r["command"]: r["mean"] for r in json.load(open(f"{work}/{name}.json"))["results"]}
fresh, noop = means("fresh"), means("noop")
print()
print(f"fresh download: nuv-assets / curl = {fresh['nuv-assets'] / fresh['curl']:.2f} (goal <= 1.10)")
print(f"no-op download: nuv-assets / sha1sum = {noop['nuv-assets'] / noop['sha1sum']:.2f} (goal <= 0.60)")
PY
