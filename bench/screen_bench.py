#!/usr/bin/python3
"""GetScreen end to end: the server's request frame to the agent, the tool's XML-RPC answer with a
1920x1080 desktop-like screen read and decoded, PNG, base64, the reply frame back; against a tool
that answers every call at once from memory. The anchor, in the same run: a plain HTTP fetch of the
same answer from the same tool plus PIL's PNG + base64 of the pixels.
Usage: bench/screen_bench.py [build-dir] [grabs] [--debug] [--rows FILE]
  --debug: the agent logs at DEBUG; --rows: append bench/run's table rows to FILE"""
import base64
import http.client
import io
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from desktop_screen import desktop_pixels  # noqa: E402

W, H = 1920, 1080

# Every answer is built once; a call is answered with the ready bytes (HTTP/1.1, kept alive).
TOOL = r"""
import socket, sys, xmlrpc.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
width, height = int(sys.argv[3]), int(sys.argv[4])
with open(sys.argv[2], "rb") as f:
    pixels = f.read()
def answer(value):
    return xmlrpc.client.dumps((value,), methodresponse=True, allow_none=True).encode()
ANSWERS = {
    "GetScreen": answer([{"data": xmlrpc.client.Binary(pixels),
                          "rectangle": [0, 0, width, height]}]),
    "execute": answer({"Output": "", "Result": {"Status": "Success"},
                       "ReturnValue": [{"Name": "sut1", "Status": "Connected"}]}),
}
OTHER = answer("ok")
class Tool(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        name = body.split(b"<methodName>", 1)[1].split(b"</methodName>", 1)[0].decode()
        out = ANSWERS.get(name, OTHER)
        # Head and body in one write: two small writes would meet the client's delayed ACK.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
                         b"\r\n%s" % (len(out), out))
    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Tool).serve_forever()
"""

GET_SCREEN_CALL = (
    "<?xml version='1.0'?>\n<methodCall>\n<methodName>GetScreen</methodName>\n<params>\n"
    "<param>\n<value><struct>\n<member>\n<name>path</name>\n<value><string>/tmp</string></value>\n"
    "</member>\n</struct></value>\n</param>\n</params>\n</methodCall>\n").encode()


def fetch_times(port, count):
    """A plain HTTP POST of the GetScreen call and the read of the whole answer, per call."""
    times, size = [], 0
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(count):
        start = time.perf_counter()
        conn.request("POST", "/RPC2", GET_SCREEN_CALL, {"Content-Type": "text/xml"})
        size = len(conn.getresponse().read())
        times.append(time.perf_counter() - start)
    conn.close()
    return times, size


def pil_times(pixels, count):
    times, png = [], b""
    for _ in range(count):
        start = time.perf_counter()
        buffer = io.BytesIO()
        Image.frombytes("RGB", (W, H), pixels).save(buffer, "PNG")
        png = buffer.getvalue()
        base64.b64encode(png)
        times.append(time.perf_counter() - start)
    return times, png


def main():
    rows_file = harness.take_option("--rows")
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    build = Path(args[0]) if args else harness.ROOT / "build"
    grabs = int(args[1]) if len(args) > 1 else 20
    pixels = desktop_pixels(W, H)
    with tempfile.NamedTemporaryFile(suffix=".rgb", delete=False) as f:
        f.write(pixels)
        pixel_file = f.name
    try:
        agent_env = {"AGENT_LOG_LEVEL": "DEBUG"} if "--debug" in sys.argv else {}
        with harness.AgentRun(build, TOOL, [pixel_file, str(W), str(H)], agent_env) as run:
            message = {"cmd": "GetScreen", "arg": {"path": "/tmp"}}
            reply = json.loads(run.send(dict(message, vorlanDriveMsgIdent=-1)))  # warm-up
            png = base64.b64decode(reply["sutscreen"])
            exact = Image.open(io.BytesIO(png)).convert("RGB").tobytes() == pixels
            since = run.frame_count()
            pid = run.agent.pid
            ticks, faults = harness.cpu_ticks(pid), harness.minor_faults(pid)
            for i in range(grabs):
                run.send(dict(message, vorlanDriveMsgIdent=i))
            cpu_ms = ((harness.cpu_ticks(pid) - ticks) * 1000 / os.sysconf("SC_CLK_TCK") / grabs)
            faults = (harness.minor_faults(pid) - faults) / grabs
            trips = run.round_trips(since)
            rss_after = run.memory()
            assert len(trips) == grabs, "%d replies for %d grabs" % (len(trips), grabs)
            fetch, answer_bytes = fetch_times(run.tool_port, grabs)
    finally:
        Path(pixel_file).unlink()
    pil, pil_png = pil_times(pixels, max(5, grabs // 2))

    agent_ms = harness.median(trips) * 1000
    fetch_ms, pil_ms = harness.median(fetch) * 1000, harness.median(pil) * 1000
    anchor_ms = fetch_ms + pil_ms
    print("GetScreen %dx%d desktop-like, %d grabs (median): through the agent %.1f ms; "
          "HTTP fetch of the %.1f MB answer %.1f ms + PIL PNG+base64 %.1f ms = %.1f ms; "
          "ratio %.2f" % (W, H, grabs, agent_ms, answer_bytes / 1e6, fetch_ms, pil_ms, anchor_ms,
                          agent_ms / anchor_ms))
    print("agent per grab: %.0f ms CPU, %.0f page faults; after the grabs RSS %.1f MB, "
          "RssAnon %.1f MB" % (cpu_ms, faults, rss_after["rss"] / 1024, rss_after["anon"] / 1024))
    print("PNG: agent %d bytes, PIL %d bytes (%.3f x); pixels %s" %
          (len(png), len(pil_png), len(png) / len(pil_png), "exact" if exact else "DIFFER"))
    if rows_file:
        with open(rows_file, "a") as f:
            for row in (
                    {"figure": "GetScreen 1920x1080 end to end (ms)", "ours": agent_ms,
                     "anchor": anchor_ms, "anchor_name": "HTTP fetch + PIL PNG+base64",
                     "goal": "<= 1.0 x", "limit": 1.0},
                    {"figure": "GetScreen PNG size (bytes)", "ours": len(png),
                     "anchor": len(pil_png), "anchor_name": "PIL PNG", "goal": "<= 1.0 x",
                     "limit": 1.0},
                    {"figure": "GetScreen pixels bit-exact", "ours": "yes" if exact else "NO",
                     "goal": "yes"}):
                f.write(json.dumps(row) + "\n")
    if not exact:
        sys.exit("the agent's PNG does not decode to the tool's pixels")


if __name__ == "__main__":
    main()
