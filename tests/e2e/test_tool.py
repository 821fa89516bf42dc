"""The test tool's process as the built agent runs it: what it inherits, a tool left on the drive
port, restarts of a tool that keeps crashing, and a tool whose agent is killed.

The agent runs in the compatibility mode against nuv_sim.py and starts tools/sim/fake_vlf.py as
its drive executable; the tool records each start (pid, time) in a file.
"""
import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (FAKE_VLF, TOOL_LAUNCH, UNDER_WINE, free_port, posix_only,  # noqa: E402
                      registered, running, starts, wait_for_port, wait_until)


# Under Wine the agent's log file goes to the case's folder (conftest.case_log_file).
pytestmark = pytest.mark.usefixtures("case_log_file")


def descriptors(pid):
    """What each open descriptor of a process points at, by number."""
    folder = Path(f"/proc/{pid}/fd")
    out = {}
    for entry in folder.iterdir():
        try:
            out[int(entry.name)] = os.readlink(entry)
        except OSError:
            pass  # closed meanwhile
    return out


@posix_only("open descriptors are read from /proc; the Windows case below checks the handles")
def test_tool_holds_none_of_the_agents_descriptors(start, record):
    sim, agent = start(tool=FAKE_VLF, tool_args=["-fake-record", str(record)])
    sim.link.wait_for(registered)
    wait_for_port(agent.port)
    [tool] = starts(record)
    tool_fds = descriptors(tool["pid"])
    agent_fds = descriptors(agent.proc.pid)
    assert tool_fds[0] == "/dev/null"
    assert tool_fds[1] == tool_fds[2] and tool_fds[1].startswith("pipe:")
    # Everything else is the tool's own: nothing it shares with the agent (its websocket, its log
    # file, ...). (The agent holds the other end of the output pipe, which has the same name.)
    shared = {fd: target for fd, target in tool_fds.items()
              if fd > 2 and target in agent_fds.values()}
    assert shared == {}
    assert not any("agent/log/log_" in target or target.endswith("agent.log")
                   for target in tool_fds.values())


@pytest.mark.skipif(not UNDER_WINE, reason="the Windows drive stand-in reports its handles")
def test_the_tools_standard_handles_are_the_null_device_and_one_pipe(start, record):
    # Windows passes a child only the handles named for it: these three, and nothing else.
    sim, agent = start(tool=FAKE_VLF, tool_args=["-fake-record", str(record)])
    sim.link.wait_for(registered)
    wait_for_port(agent.port)
    [tool] = starts(record)
    assert tool["std_handles"] == {"stdin": "char", "stdout": "pipe", "stderr": "pipe",
                                   "merged": True}


def test_a_tool_left_on_the_drive_port_is_asked_to_quit(start, tmp_path, record):
    port = free_port()
    orphan = subprocess.Popen([*TOOL_LAUNCH, "-driveport", str(port),
                               "-nuv-suite-root", str(tmp_path)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    try:
        wait_for_port(port)
        sim, agent = start(tool=FAKE_VLF, port=port, tool_args=["-fake-record", str(record)])
        sim.link.wait_for(registered)
        assert orphan.wait(20) == 0  # it answered Quit and ended
        wait_until(lambda: starts(record), what="the agent's own tool")
        wait_for_port(port)
        [tool] = starts(record)
        assert tool["pid"] != orphan.pid
        log = agent.text()
        assert (f"[WARNI][root] src/agent/drive/vorlan_drive_supervisor.cpp Port {port} already "
                "answers before Vorlan Functional is started; asking it to quit") in log
        assert log.index("asking it to quit") < log.index("Starting Vorlan Functional")
    finally:
        if orphan.poll() is None:
            orphan.kill()
            orphan.wait(10)


def test_a_crashing_tool_is_restarted_with_growing_pauses(start, record):
    sim, agent = start(tool=FAKE_VLF, design=False,
                       tool_args=["-fake-record", str(record), "-fake-exit-after-start", "3"])
    sim.link.wait_for(registered)
    wait_until(lambda: len(starts(record)) >= 3, timeout=30, what="three starts")
    times = [s["time"] for s in starts(record)]
    # Each start comes at least the announced pause after the one before (a lower bound only:
    # the pause is waited in full, and starting Python adds to it).
    assert times[1] - times[0] >= 1
    assert times[2] - times[1] >= 2
    log = agent.text()
    pauses = [line.split("; restarting it in ")[1] for line in log.splitlines()
              if "; restarting it in " in line]
    assert pauses[:2] == ["1 s", "2 s"]
    assert "Restarting Vorlan Functional" not in log


def test_a_tool_does_not_outlive_its_killed_agent(start, record):
    sim, agent = start(tool=FAKE_VLF, tool_args=["-fake-record", str(record)])
    sim.link.wait_for(registered)
    wait_for_port(agent.port)
    [tool] = starts(record)
    assert running(tool["pid"])
    agent.proc.send_signal(signal.SIGKILL)
    agent.proc.wait(10)
    wait_until(lambda: not running(tool["pid"]), timeout=10, what="the tool to end")
