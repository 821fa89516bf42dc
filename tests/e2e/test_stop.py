"""Stopping the built agent with SIGTERM or SIGINT, as a service manager or Ctrl+C does: the
message in hand is finished and answered, the test tool is quit (and killed when it will not
go), the link is closed as "going away", and the program exits 0 with a last log line naming the
signal. A second signal ends the program at once.

The agent runs in the compatibility mode against nuv_sim.py with tools/sim/fake_vlf.py as its
drive executable.
"""
import signal
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (FAKE_VLF, UNDER_WINE, Agent, free_port, posix_only,  # noqa: E402
                      registered, running, starts, wait_for_port, wait_until)

GOING_AWAY = 1001
# The stop signal of the cases that show what a stop does rather than which signal asks for it.
# Windows stops through console control events: under Wine, SIGINT reaches the program as the
# console's Ctrl+C (CTRL_C_EVENT), while SIGTERM ends it outright.
STOP = signal.SIGINT if UNDER_WINE else signal.SIGTERM
# The tool gets 10 s to quit and 5 s more once its descendants are killed; the rest is margin.
STOP_WAIT = 40


# Under Wine the agent's log file goes to the case's folder (conftest.case_log_file).
pytestmark = pytest.mark.usefixtures("case_log_file")


def close_codes(sim):
    return [f.get("close_code") for f in sim.link.frames()
            if f["dir"] == "event" and f["text"] == "closed"]


def last_line(agent):
    return agent.text().rstrip("\n").splitlines()[-1]


def started_tool(start, record, *tool_args):
    sim, agent = start(tool=FAKE_VLF, tool_args=["-fake-record", str(record), *tool_args])
    sim.link.wait_for(registered)
    wait_for_port(agent.port)
    [tool] = starts(record)
    return sim, agent, tool["pid"]


@pytest.mark.parametrize("number", [
    pytest.param(signal.SIGTERM, marks=posix_only("Wine turns SIGTERM into an outright kill; the "
                                                  "SIGINT case shows the stop by a console event")),
    signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_stops_the_agent_its_tool_and_its_link(start, record, number):
    sim, agent, tool = started_tool(start, record)
    agent.proc.send_signal(number)
    assert agent.proc.wait(STOP_WAIT) == 0
    assert not running(tool)
    wait_until(lambda: close_codes(sim) == [GOING_AWAY], timeout=10, what="the close frame")
    name = signal.Signals(number).name
    log = agent.text()
    assert f"[root] src/agent/program.cpp {name} received: stopping the agent" in log
    assert "Quitting Vorlan Functional" in log
    assert "failed to exit" not in log
    assert last_line(agent).endswith(f"Agent stopped by {name}")


def test_a_signal_during_start_up_ends_the_token_check_retries(tmp_path, clean_env, agent_path):
    # No server at all: the start-up's token check fails and waits to try again.
    nowhere = types.SimpleNamespace(port=free_port())
    agent = Agent(tmp_path, clean_env, nowhere, "--retry-auth")
    try:
        wait_until(lambda: "Failed to verify token" in agent.text(), what="a failed token check")
        agent.proc.send_signal(signal.SIGINT)
        assert agent.proc.wait(STOP_WAIT) == 0
        assert last_line(agent).endswith("Agent stopped by SIGINT")
        assert "Retrying authorization" not in agent.text()
    finally:
        agent.stop()


def test_a_signal_before_the_link_opens_ends_the_reconnect_wait(start):
    sim, agent = start("--ws-refuse", "1000")
    wait_until(lambda: "Retrying in 2 second(s)" in agent.text(), what="a second failed connect")
    agent.proc.send_signal(STOP)
    assert agent.proc.wait(STOP_WAIT) == 0
    # Only refused attempts: no connection was ever opened.
    assert all(f["text"].startswith("refused attempt") for f in sim.link.frames())
    assert last_line(agent).endswith(f"Agent stopped by {STOP.name}")


def test_the_script_in_hand_is_answered_and_waiting_messages_are_dropped(start, record, tmp_path):
    sim, agent, tool = started_tool(start, record)
    gate = tmp_path / "script-may-end"
    sim.link.send({"cmd": "execute", "arg": f"waitfor {gate}", "vorlanDriveMsgIdent": 1},
                  wait=False)
    wait_until(lambda: "Sending execute command to VLF" in agent.text(), what="the script to start")
    sim.link.send({"cmd": "execute", "arg": "put late", "vorlanDriveMsgIdent": 2}, wait=False)
    agent.proc.send_signal(STOP)
    wait_until(lambda: f"{STOP.name} received" in agent.text(), what="the signal to be taken")
    gate.write_text("")
    assert agent.proc.wait(STOP_WAIT) == 0
    replies = [f["text"] for f in sim.link.frames() if f["dir"] == "in"]
    assert any('"vorlanDriveMsgIdent": 1' in r or '"vorlanDriveMsgIdent":1' in r for r in replies)
    assert not any('"vorlanDriveMsgIdent": 2' in r or '"vorlanDriveMsgIdent":2' in r
                   for r in replies)
    assert "Dropped 1 message(s)" in agent.text()
    assert close_codes(sim) == [GOING_AWAY]
    assert not running(tool)


def test_a_tool_that_ignores_quit_and_has_no_child_is_killed(start, record):
    sim, agent, tool = started_tool(start, record, "-fake-ignore-quit")
    agent.proc.send_signal(STOP)
    assert agent.proc.wait(STOP_WAIT) == 0
    assert not running(tool)
    log = agent.text()
    assert "Vorlan Functional has failed to exit, killing" in log
    # The agent names the tool by the id its own system gives it (under Wine, the Windows one).
    [started] = starts(record)
    assert (f"Vorlan Functional process {started.get('windows_pid', tool)} is still running, "
            "killing it") in log
    assert last_line(agent).endswith(f"Agent stopped by {STOP.name}")


def test_a_second_signal_ends_the_agent_at_once(start, record):
    sim, agent, tool = started_tool(start, record, "-fake-ignore-quit")
    agent.proc.send_signal(STOP)
    wait_until(lambda: "Quitting Vorlan Functional" in agent.text(), what="the quit")
    agent.proc.send_signal(signal.SIGINT)
    assert agent.proc.wait(10) == 128 + signal.SIGINT
    # The tool's parent-death signal (on Windows: the job the tool runs in) ends it with the
    # agent: no orphan is left.
    wait_until(lambda: not running(tool), timeout=10, what="the tool to end")
    assert "Agent stopped by" not in agent.text()
