"""Shared pieces of the end-to-end benchmarks: the simulated server, a test tool and the agent
started against them, the simulator's frame log, and the agent's memory from /proc."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import jwt

ROOT = Path(__file__).resolve().parents[1]
PYTHON = "/usr/bin/python3"


def take_option(name, default=None):
    """The value after `name` on the command line, taken out of sys.argv; `default` without it."""
    if name not in sys.argv:
        return default
    at = sys.argv.index(name)
    value = sys.argv[at + 1]
    del sys.argv[at:at + 2]
    return value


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
    """A kB figure of /proc/PID/status (VmRSS, RssAnon, ...) or a plain count."""
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def proc_pss_kb(pid):
    """Proportional set size: shared library pages divided among the processes that map them."""
    for line in Path("/proc/%d/smaps_rollup" % pid).read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    raise KeyError("Pss")


def cpu_ticks(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def minor_faults(pid):
    return int(Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()[7])


class AgentRun:
    """nuv_sim.py, a test tool (a Python program given as text, run with its port as argument)
    and the agent connected to both; registered once the constructor returns. Use with `with`."""

    def __init__(self, build, tool_source, tool_args=(), agent_env=None):
        self.agent_env = dict(agent_env or {})
        self.sim_port, self.tool_port = free_port(), free_port()
        self.work = Path(tempfile.mkdtemp(prefix="nuv_bench_"))
        self.procs = []
        try:
            self._start(Path(build), tool_source, list(tool_args))
        except BaseException:
            self.stop()
            raise

    def _start(self, build, tool_source, tool_args):
        now = int(time.time())
        token = jwt.encode({"exp": now + 3600, "iat": now, "iss": "legacy",
                            "user": {"username": "bench", "role": "Admin", "is_service": False}},
                           "server-side-secret", algorithm="HS256")
        token_check = (["--compat-token", token]
                       if (ROOT / "tools/sim/sim_identity.py").exists() else [])
        self.procs.append(subprocess.Popen(
            [PYTHON, str(ROOT / "tools/sim/nuv_sim.py"), "--port", str(self.sim_port)] +
            token_check, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.procs.append(subprocess.Popen([PYTHON, "-c", tool_source, str(self.tool_port)] +
                                           tool_args))
        wait_port(self.sim_port)
        wait_port(self.tool_port)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("NUV_", "AGENT_"))}
        env.update(HOME=str(self.work), AGENT_LOG_FILE=str(self.work / "agent.log"))
        env.update(self.agent_env)
        self.agent = subprocess.Popen(
            [str(build / "nuv-agent"), "--compatibility-mode", "--no-ssl", "--server",
             "127.0.0.1:%d" % self.sim_port, "--token", token, "--design-mode", "--no-start-vlf",
             "--driveExec", "/bin/sh", "--port", str(self.tool_port), "--name", "bench"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(self.agent)
        for _ in range(200):
            if http(self.sim_port, "/sim/ws/status")["registrations"] >= 1:
                return
            time.sleep(0.05)
        raise SystemExit("the agent never registered")

    def send(self, message):
        return http(self.sim_port, "/sim/ws/send", {"message": message})["reply"]

    def frame_count(self):
        return len(http(self.sim_port, "/sim/ws/frames"))

    def round_trips(self, since):
        """Seconds from each server frame after index `since` to the agent's reply to it."""
        sent, trips = {}, []
        for f in http(self.sim_port, "/sim/ws/frames?since=%d" % since):
            if f["dir"] not in ("in", "out"):
                continue
            data = json.loads(f["text"])
            if not isinstance(data, dict) or "vorlanDriveMsgIdent" not in data:
                continue
            if f["dir"] == "out":
                sent[data["vorlanDriveMsgIdent"]] = f["time"]
            elif data["vorlanDriveMsgIdent"] in sent:
                trips.append(f["time"] - sent.pop(data["vorlanDriveMsgIdent"]))
        return trips

    def memory(self):
        """Resident, private (anonymous) and proportional memory of the agent, in kB."""
        pid = self.agent.pid
        return {"rss": proc_status(pid, "VmRSS"), "anon": proc_status(pid, "RssAnon"),
                "pss": proc_pss_kb(pid)}

    def stop(self):
        if getattr(self, "agent", None) is not None and self.agent.poll() is None:
            try:
                http(self.sim_port, "/sim/ws/control", {"error": "benchmark over"})
                self.agent.wait(20)
            except Exception:  # noqa: BLE001 - killed below
                pass
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def median(values):
    values = sorted(values)
    return values[len(values) // 2]
