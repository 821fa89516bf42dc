#!/usr/bin/python3
"""Large results through the agent, against a tool that answers at once from memory: a script
whose output is megabytes ("execute", small and large) and a result naming many images (read
from disk and embedded in the reply). For each: the round trip, whether time grows in
proportion to size, and how many copies of the data the agent held at its peak (the growth of
its peak resident memory, VmHWM, divided by the size of the data).
Usage: bench/large_results_bench.py [build-dir] [--quick] [--rows FILE]"""
import json
import os
import random
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

MB = 1 << 20

# Answers are built once per script text ("out:N" = an Output of N bytes, "images:N:DIR" = a
# result naming N images of DIR); every call is answered with ready bytes in one write.
TOOL = r"""
import socket, sys, xmlrpc.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
cache = {}
def output_of(size):
    line = "step passed: the quick brown fox jumps over the lazy dog 0123456789\n"
    return (line * (size // len(line) + 1))[:size]
def answer(script):
    if script not in cache:
        kind, _, rest = script.partition(":")
        if kind == "out":
            value = {"Output": output_of(int(rest)), "Result": {"Status": "Success"}}
        elif kind == "images":
            count, _, folder = rest.partition(":")
            lines = "".join("Log shot%02d.png\n" % i for i in range(int(count)))
            value = {"Output": lines,
                     "Result": {"Status": "Success", "LogFile": folder + "/log.txt"}}
        else:
            value = {"Output": "", "Result": {"Status": "Success"}}
        cache.clear()
        cache[script] = xmlrpc.client.dumps((value,), methodresponse=True).encode()
    return cache[script]
class Tool(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        params, method = xmlrpc.client.loads(body)
        out = answer(params[0] if method == "execute" and params else "")
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                         b"\r\n%s" % (len(out), out))
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Tool).serve_forever()
"""


def reset_peak(pid):
    Path("/proc/%d/clear_refs" % pid).write_text("5")  # VmHWM := VmRSS


def measure(build, script, data_bytes, repeats):
    """Median round trip (ms) and the copies of `data_bytes` the agent held at its peak, from a
    fresh agent (freed memory is kept for reuse, so only a first result shows its peak)."""
    with harness.AgentRun(build, TOOL) as run:
        pid = run.agent.pid
        time.sleep(1)
        base = harness.proc_status(pid, "VmRSS")
        reset_peak(pid)
        reply = run.send({"cmd": "execute", "arg": script, "vorlanDriveMsgIdent": -1})
        assert reply is not None and "msg" in json.loads(reply), reply[:200]
        copies = (harness.proc_status(pid, "VmHWM") - base) * 1024 / data_bytes
        since = run.frame_count()
        ticks = harness.cpu_ticks(pid)
        for i in range(repeats):
            run.send({"cmd": "execute", "arg": script, "vorlanDriveMsgIdent": i})
        cpu_ms = (harness.cpu_ticks(pid) - ticks) * 1000 / os.sysconf("SC_CLK_TCK") / repeats
        trips = run.round_trips(since)
    return harness.median(trips) * 1000, cpu_ms, copies


def main():
    rows_file = harness.take_option("--rows")
    quick = "--quick" in sys.argv
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = Path(args[0]) if args else harness.ROOT / "build"
    repeats = 2 if quick else 5
    images_dir = Path(tempfile.mkdtemp(prefix="nuv_images_"))
    rng = random.Random(3)
    image_bytes = 400 * 1024  # a screenshot-sized PNG
    for i in range(50):
        (images_dir / ("shot%02d.png" % i)).write_bytes(rng.randbytes(image_bytes))
    rows = []
    results = {}
    for label, script, size in (
            ("output 5 MB", "out:%d" % (5 * MB), 5 * MB),
            ("output 20 MB", "out:%d" % (20 * MB), 20 * MB),
            ("10 images", "images:10:%s" % images_dir, 10 * image_bytes),
            ("50 images", "images:50:%s" % images_dir, 50 * image_bytes)):
        ms, cpu_ms, copies = measure(build, script, size, repeats)
        results[label] = (cpu_ms, size)
        print("%-13s round trip %7.1f ms (%6.1f MB/s), agent CPU %7.1f ms; peak copies held: "
              "%.1f" % (label, ms, size / MB / (ms / 1000), cpu_ms, copies), flush=True)
        rows.append({"figure": "%s round trip (ms)" % label, "ours": ms, "goal": "report"})
        rows.append({"figure": "%s agent CPU (ms)" % label, "ours": cpu_ms, "goal": "report"})
        rows.append({"figure": "%s: copies held at peak" % label, "ours": copies,
                     "goal": "<= 2", "limit_value": 2.0 + 1e-9})
    for small, large in (("output 5 MB", "output 20 MB"), ("10 images", "50 images")):
        (t_small, s_small), (t_large, s_large) = results[small], results[large]
        growth = (t_large / t_small) / (s_large / s_small)
        print("%s -> %s: agent CPU grows %.2f x as fast as size" % (small, large, growth))
        rows.append({"figure": "%s vs %s: CPU growth / size growth" % (large, small),
                     "ours": growth, "goal": "~1 (proportional)"})
    for p in images_dir.iterdir():
        p.unlink()
    images_dir.rmdir()
    if rows_file:
        with open(rows_file, "a") as f:
            for row in rows:
                f.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
