"""Hostile and broken frames against the built agent, end to end through the simulators.

Every case sends its input and then shows that the next message is still served by the same
process. The agent runs with fake_vlf.py as its tool and logs at DEBUG (every frame is dumped),
so the log bounds hold at the agent's most talkative level.
"""
import base64
import json
import os
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (FAKE_VLF, UNDER_WINE, Agent, NuvSim, clean_environment,  # noqa: E402
                      registered, wait_for_port)

MAX_NESTING = 512  # the agent's nesting limit of outside JSON
# What one case may add to the log: a few lines, each with a few cut pieces of outside data.
LOG_BOUND = 64 * 1024
MiB = 1 << 20


class Link:
    """One agent with its tool against one simulated server, shared by the cases of a module."""

    def __init__(self, folder, env):
        self.sim = NuvSim(folder)
        self.agent = None
        if UNDER_WINE:  # the default log folder is the prefix's, shared by every case
            env = dict(env, AGENT_LOG_FILE=str(folder / "agent-file.log"))
        try:
            self.agent = Agent(folder, env, self.sim, tool=FAKE_VLF)
            self.sim.link.wait_for(registered)
            wait_for_port(self.agent.port)
        except BaseException:
            self.stop()
            raise
        self.next_ident = 1000

    def log_size(self):
        return self.agent.log_path.stat().st_size

    def replies(self):
        return [f["text"] for f in self.sim.link.frames("in")]

    def served(self):
        """Sends an ordinary command and checks its reply: the agent still serves messages."""
        assert self.agent.proc.poll() is None, "the agent has ended"
        self.next_ident += 1
        reply = self.sim.link.send({"cmd": "execute", "arg": f"put alive {self.next_ident}",
                                    "vorlanDriveMsgIdent": self.next_ident}, timeout=60)
        assert reply is not None, "no reply to the ordinary command"
        assert reply["vorlanDriveMsgIdent"] == self.next_ident
        output = json.loads(base64.urlsafe_b64decode(reply["msg"]))["Output"]
        assert f"alive {self.next_ident}" in output

    def stop(self):
        if self.agent is not None:
            self.agent.stop()
        self.sim.stop()


@pytest.fixture(scope="module")
def links(tmp_path_factory):
    """The module's agents: one shared by the cases, replaced only after a case has ended it (so
    that one failure does not fail the cases after it)."""
    started = []
    yield started, tmp_path_factory
    for each in started:
        each.stop()


@pytest.fixture
def link(links):
    started, factory = links
    if not started or started[-1].agent.proc.poll() is not None:
        folder = factory.mktemp("hostile")
        started.append(Link(folder, clean_environment(folder)))
    return started[-1]


def nested(opening, middle, closing, levels):
    return opening * levels + middle + closing * levels


# Text frames nested past the limit (refused before anything is built from them) and at it.
DEEP_CASES = [
    ("arrays 100000 deep", nested("[", "", "]", 100000), False),
    ("objects 100000 deep", nested('{"a":', "1", "}", 100000), False),
    ("a command whose argument is one level too deep",
     '{"cmd":"execute","vorlanDriveMsgIdent":5,"arg":' + nested("[", "", "]", MAX_NESTING) + "}",
     False),
    # At the limit the message is taken; the tool's own limit then fails the command.
    ("a command whose argument is as deep as allowed",
     '{"cmd":"execute","vorlanDriveMsgIdent":6,"arg":' + nested("[", "", "]", MAX_NESTING - 1)
     + "}", True),
    ("brackets inside a text",
     '{"action":"noSuchAction","deferred":1,"vorlanDriveMsgIdent":7,"arg":"'
     + "[{" * 100000 + '"}', True),
]


@pytest.mark.parametrize("name,text,answered", DEEP_CASES, ids=[c[0] for c in DEEP_CASES])
def test_deeply_nested_frames(link, name, text, answered):
    before_replies = len(link.replies())
    before_log = link.log_size()
    link.sim.link.send(text=text, wait=False)
    link.served()
    replies = link.replies()[before_replies:]
    assert len(replies) == (2 if answered else 1), replies
    log = link.agent.text()
    if not answered:
        assert f"nested deeper than {MAX_NESTING} levels" in log[before_log:]
    assert link.log_size() - before_log < LOG_BOUND


# Outside data that reaches log lines: each piece is cut, and the tool's Output (the one thing
# logged whole) is logged once. (name, frame, expected bytes of Output in the log)
LOG_CASES = [
    ("a 40 KB frame nested 20000 deep", nested("[", "", "]", 20000), 0),
    ("a 20 MiB frame that is no object", '["' + "x" * (20 * MiB) + '"]', 0),
    ("a 5 MiB command name",
     json.dumps({"cmd": "c" * (5 * MiB), "arg": "a", "vorlanDriveMsgIdent": 11}), 0),
    ("a 5 MiB action name",
     json.dumps({"action": "a" * (5 * MiB), "deferred": 1, "vorlanDriveMsgIdent": 12}), 0),
    # The tool echoes each script line in its Output: the text is there twice.
    ("a 5 MiB script",
     json.dumps({"cmd": "execute", "arg": "put " + "s" * (5 * MiB), "vorlanDriveMsgIdent": 13}),
     2 * 5 * MiB),
    ("a 5 MiB fault text from the tool",
     json.dumps({"cmd": "execute", "arg": "fault 3 " + "f" * (5 * MiB),
                 "vorlanDriveMsgIdent": 14}), 0),
    ("a 5 MiB tool output",
     json.dumps({"cmd": "execute", "arg": f"bigoutput {5 * MiB}", "vorlanDriveMsgIdent": 15}),
     5 * MiB),
]


@pytest.mark.parametrize("name,text,output_bytes", LOG_CASES,
                         ids=[c[0] for c in LOG_CASES])
def test_outside_data_in_log_lines_is_cut(link, name, text, output_bytes):
    before_log = link.log_size()
    link.sim.link.send(text=text, wait=False)
    link.served()
    grown = link.log_size() - before_log
    # The Output line holds the tool's lines once; nothing else quotes more than a cut piece.
    assert output_bytes <= grown < output_bytes + LOG_BOUND


IDENT_CASES = ["18446744073709551616", "1e-400", "-0", "-0.0", "1E+2", "0.50", "7"]


@pytest.mark.parametrize("number", IDENT_CASES)
def test_numeric_identifiers_come_back_as_sent(link, number):
    frames = [
        '{"cmd":"execute","arg":"put 1","vorlanDriveMsgIdent":%s}' % number,
        '{"action":"noSuchAction","deferred":true,"vorlanDriveMsgIdent":%s}' % number,
    ]
    for text in frames:
        reply = link.sim.link.send(text=text, timeout=30)
        assert reply is not None
        raw = link.replies()[-1]
        assert '\n  "vorlanDriveMsgIdent":%s,\n' % number in raw, raw[:300]
    link.served()


def status_kib(pid, field):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def test_frames_sent_during_a_hung_call_wait_in_the_socket(tmp_path):
    """More frames than the agent's queue takes while the tool hangs (a flood: a real server sends
    one command at a time): the agent stops reading past its queue bound, the link stays up, and
    every frame is served in order once the call returns."""
    link = Link(tmp_path, clean_environment(tmp_path))
    try:
        release = tmp_path / "release"
        link.sim.link.send({"cmd": "execute", "arg": f"waitfor {release}",
                            "vorlanDriveMsgIdent": 1},
                           wait=False)
        deadline = time.monotonic() + 30
        while "Executing on VLF: execute(waitfor" not in link.agent.text():
            assert time.monotonic() < deadline, "the hanging call never started"
            time.sleep(0.05)
        base_kib = status_kib(link.agent.proc.pid, "VmRSS")

        # Small frames: the bound on their number is reached long before the one on their bytes.
        pad = "p" * 64
        idents = list(range(100, 4300))
        failures = []

        def flood():
            try:
                for ident in idents:
                    link.sim.link.send({"action": "noSuchAction", "deferred": True,
                                        "vorlanDriveMsgIdent": ident, "pad": pad},
                                  wait=False, timeout=300)
            except Exception as error:  # reported by the test thread
                failures.append(error)

        sender = threading.Thread(target=flood)
        sender.start()
        try:
            # Either the agent stops reading, or it takes every frame while the call hangs.
            deadline = time.monotonic() + 120
            while "reading from the server paused" not in link.agent.text():
                assert sender.is_alive(), f"all frames were taken during the call {failures}"
                assert time.monotonic() < deadline, "reading never paused"
                time.sleep(0.05)
        finally:
            release.touch()
            sender.join(600)
        assert failures == []

        expected = [1] + idents
        deadline = time.monotonic() + 120
        while True:
            answered = [json.loads(t).get("vorlanDriveMsgIdent") for t in link.replies()
                        if '"register"' not in t[:20]]
            if len(answered) >= len(expected):
                break
            assert time.monotonic() < deadline, f"{len(answered)} of {len(expected)} answered"
            time.sleep(0.1)
        assert answered == expected
        link.served()
        # The frames' bytes are small next to the agent itself: what it held at its peak stays so.
        # (Sanitizer builds are not measured: AddressSanitizer keeps freed memory in quarantine and
        # ThreadSanitizer shadows every byte several times over.)
        grown_mib = (status_kib(link.agent.proc.pid, "VmHWM") - base_kib) / 1024
        if not os.environ.get("NUV_SANITIZED"):
            assert grown_mib < 64, grown_mib
        assert link.sim.link.status()["connections"] == 1
        assert "ping/pong timed out" not in link.agent.text()
    finally:
        link.stop()
