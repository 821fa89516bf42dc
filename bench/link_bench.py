#!/usr/bin/python3
"""The agent at rest and under "execute" traffic, against nuv_sim.py and a tool that answers at
once. Prints: memory after registration (resident, private and proportional), CPU and wake-ups
while idle, and the round trip of "execute" through the agent next to calling the same tool
directly, in the same run.
Usage: bench/link_bench.py [build-dir] [messages] [--idle SECONDS] [--rows FILE]
  --idle: how long the idle figures are watched (default 35 s, one keep-alive ping);
  --rows: append bench/run's table rows to FILE"""
import json
import os
import sys
import time
import xmlrpc.client
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

TOOL = r"""
import sys
from xmlrpc.server import SimpleXMLRPCServer, SimpleXMLRPCRequestHandler
class Quiet(SimpleXMLRPCRequestHandler):
    def log_message(self, *args): pass
server = SimpleXMLRPCServer(("127.0.0.1", int(sys.argv[1])), Quiet, allow_none=True, logRequests=False)
server.register_function(lambda script: {"Output": "ok", "Result": {"Status": "Success"}}, "execute")
server.serve_forever()
"""


def main():
    idle_seconds = float(harness.take_option("--idle", "35"))
    rows_file = harness.take_option("--rows")
    build = Path(sys.argv[1]) if len(sys.argv) > 1 else harness.ROOT / "build"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    with harness.AgentRun(build, TOOL) as run:
        pid = run.agent.pid
        time.sleep(2)
        memory = run.memory()
        ticks0 = harness.cpu_ticks(pid)
        switches0 = harness.proc_status(pid, "voluntary_ctxt_switches")
        time.sleep(idle_seconds)
        ticks = harness.cpu_ticks(pid) - ticks0
        switches = harness.proc_status(pid, "voluntary_ctxt_switches") - switches0
        hz = os.sysconf("SC_CLK_TCK")
        cpu_percent = 100.0 * ticks / hz / idle_seconds
        print("idle after registration: RSS %.1f MB, private (RssAnon) %.1f MB, PSS %.1f MB; "
              "CPU %.3f%% over %.0f s (%d ticks); %d voluntary wake-ups" %
              (memory["rss"] / 1024, memory["anon"] / 1024, memory["pss"] / 1024, cpu_percent,
               idle_seconds, ticks, switches))

        since = run.frame_count()
        wall = time.perf_counter()
        for i in range(count):
            reply = run.send({"cmd": "execute", "arg": "put 1", "vorlanDriveMsgIdent": i})
            assert reply is not None
        wall = time.perf_counter() - wall
        trips = run.round_trips(since)
        proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/" % run.tool_port)
        direct = []
        for _ in range(count):
            t = time.perf_counter()
            proxy.execute("put 1")
            direct.append(time.perf_counter() - t)
        agent_ms = harness.median(trips) * 1000
        direct_ms = harness.median(direct) * 1000
        print("execute round trip, %d messages (median): through the agent %.2f ms "
              "(%.0f msg/s), tool called directly %.2f ms, added by the agent %.2f ms; "
              "test harness wall time %.1f msg/s" % (len(trips), agent_ms, 1000 / agent_ms,
                                                     direct_ms, agent_ms - direct_ms,
                                                     count / wall))
        after = run.memory()
        print("after the traffic: RSS %.1f MB, RssAnon %.1f MB, PSS %.1f MB" %
              (after["rss"] / 1024, after["anon"] / 1024, after["pss"] / 1024))
    if rows_file:
        with open(rows_file, "a") as f:
            for row in (
                    {"figure": "execute round trip (ms)", "ours": agent_ms, "anchor": direct_ms,
                     "anchor_name": "tool called directly", "goal": "report"},
                    {"figure": "idle private memory, RssAnon (MB)", "ours": memory["anon"] / 1024,
                     "goal": "< 4 MB", "limit_value": 4.0},
                    {"figure": "idle PSS (MB)", "ours": memory["pss"] / 1024, "goal": "report"},
                    {"figure": "idle RSS (MB)", "ours": memory["rss"] / 1024, "goal": "report"},
                    {"figure": "idle CPU (%%, %.0f s)" % idle_seconds, "ours": cpu_percent,
                     "goal": "report"}):
                f.write(json.dumps(row) + "\n")


if __name__ == "__main__":
    main()
