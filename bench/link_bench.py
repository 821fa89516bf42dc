#!/usr/bin/python3
"""The agent at rest and under "execute" traffic, against nuv_sim.py and a tool that answers at
once. Prints: resident memory after registration, CPU and wake-ups while idle, and the round
trip of "execute" through the agent next to calling the same tool directly, in the same run.
Usage: bench/link_bench.py [build-dir] [messages]"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import xmlrpc.client

import jwt
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"
IDLE_SECONDS = 35  # covers one keep-alive ping

TOOL = r"""
import sys
from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler
class Quiet(SimpleXMLRPCRequestHandler):
    def log_message(self, *args): pass
server = SimpleXMLRPCServer(("127.0.0.1", int(sys.argv[1])), Quiet, allow_none=True, logRequests=False)
server.register_function(lambda script: {"Output": "ok", "Result": {"Status": "Success"}}, "execute")
server.serve_forever()
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("port %d never opened" % port)


def http(port, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as answer:
        return json.loads(answer.read())


def proc_status(pid, key):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def cpu_ticks(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    sim_port, tool_port = free_port(), free_port()
    work = Path(tempfile.mkdtemp(prefix="link_bench_"))
    procs = []
    try:
        now = int(time.time())
        token = jwt.encode({"exp": now + 3600, "iat": now, "iss": "legacy",
                            "user": {"username": "bench", "role": "Admin", "is_service": False}},
                           "server-side-secret", algorithm="HS256")
        token_check = (["--compat-token", token]
                       if (ROOT / "tools/sim/sim_identity.py").exists() else [])
        procs.append(subprocess.Popen([PYTHON, str(ROOT / "tools/sim/nuv_sim.py"), "--port",
                                       str(sim_port)] + token_check, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen([PYTHON, "-c", TOOL, str(tool_port)]))
        wait_port(sim_port)
        wait_port(tool_port)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NUV_", "AGENT_"))}
        env.update(HOME=str(work), AGENT_LOG_FILE=str(work / "agent.log"))
        agent = subprocess.Popen(
            [str(build / "nuv-agent"), "--compatibility-mode", "--no-ssl", "--server",
             "127.0.0.1:%d" % sim_port, "--token", token, "--design-mode", "--no-start-vlf",
             "--driveExec", "/bin/sh", "--port", str(tool_port), "--name", "bench"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(agent)
        for _ in range(200):
            if http(sim_port, "/sim/ws/status")["registrations"] >= 1:
                break
            time.sleep(0.05)
        time.sleep(2)
        rss_kb = proc_status(agent.pid, "VmRSS")
        ticks0, switches0 = cpu_ticks(agent.pid), proc_status(agent.pid, "voluntary_ctxt_switches")
        time.sleep(IDLE_SECONDS)
        ticks = cpu_ticks(agent.pid) - ticks0
        switches = proc_status(agent.pid, "voluntary_ctxt_switches") - switches0
        hz = os.sysconf("SC_CLK_TCK")
        print("idle after registration: RSS %.1f MB; CPU %.3f%% over %d s (%d ticks); "
              "%d voluntary wake-ups" % (rss_kb / 1024, 100.0 * ticks / hz / IDLE_SECONDS,
                                         IDLE_SECONDS, ticks, switches))

        start_frame = len(http(sim_port, "/sim/ws/frames"))
        wall = time.perf_counter()
        for i in range(count):
            reply = http(sim_port, "/sim/ws/send", {"message": {
                "cmd": "execute", "arg": "put 1", "vorlanDriveMsgIdent": i}})["reply"]
            assert reply is not None
        wall = time.perf_counter() - wall
        frames = http(sim_port, "/sim/ws/frames")[start_frame:]
        sent = {}
        trips = []
        for f in frames:
            data = json.loads(f["text"]) if f["dir"] in ("in", "out") else None
            if f["dir"] == "out":
                sent[data["vorlanDriveMsgIdent"]] = f["time"]
            elif f["dir"] == "in" and isinstance(data, dict) and "msg" in data:
                trips.append(f["time"] - sent[data["vorlanDriveMsgIdent"]])
        trips.sort()
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % tool_port)
        direct = []
        for _ in range(count):
            t = time.perf_counter()
            proxy.execute("put 1")
            direct.append(time.perf_counter() - t)
        direct.sort()
        agent_ms = trips[len(trips) // 2] * 1000
        direct_ms = direct[len(direct) // 2] * 1000
        print("execute round trip, %d messages (median): through the agent %.2f ms "
              "(%.0f msg/s), tool called directly %.2f ms, added by the agent %.2f ms; "
              "test harness wall time %.1f msg/s" % (len(trips), agent_ms, 1000 / agent_ms,
                                                     direct_ms, agent_ms - direct_ms,
                                                     count / wall))
        print("RSS after the traffic: %.1f MB" % (proc_status(agent.pid, "VmRSS") / 1024))
        http(sim_port, "/sim/ws/control", {"error": "benchmark over"})
        agent.wait(20)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
