"""Hostile and broken inputs against the built agent: each case of the table sends one, checks the
answer (or its absence) and the log line it must leave, then shows that the agent still serves
the next message, a file action and a command for the test tool.

One agent (compatibility mode, DESIGN) runs against nuv_sim.py with tools/sim/fake_vlf.py as its
test tool for the whole table; each case makes its files in a folder of its own. Nothing is
timed: a case that made the agent walk, read or decode without end would leave its reply or the
next one unanswered within the simulator's wait.
"""
import base64
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import (AGENT, FAKE_VLF, UNDER_WINE, Agent, NuvSim, posix_only,  # noqa: E402
                      registered, wait_for_port)

ERROR = {"result": "error"}
# How long a case may take before its answer counts as missing. Generous: the agent ends every
# case within seconds, the old faults took minutes or never ended. NUV_TEST_TIME_SCALE widens it
# for sanitizer builds.
REPLY_WAIT = 60 * max(1, int(os.environ.get("NUV_TEST_TIME_SCALE", "1") or "1"))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The simulator and the agent with its tool, shared by every case."""
    if not AGENT.exists():
        pytest.fail(f"{AGENT} is not built")
    root = tmp_path_factory.mktemp("hostile")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("NUV_", "VORLANDRIVE_", "AGENT_", "KEYCLOAK_", "JWT_"))}
    env["HOME"] = str(root / "home")
    (root / "home").mkdir()
    if UNDER_WINE:  # the default log folder is the prefix's, shared by every case
        env["AGENT_LOG_FILE"] = str(root / "agent-file.log")
    sim = NuvSim(root)
    try:
        agent = Agent(root, env, sim, tool=FAKE_VLF)
    except BaseException:
        sim.stop()
        raise
    try:
        sim.link.wait_for(registered)
        wait_for_port(agent.port, timeout=20)
        yield sim, agent, root
    finally:
        agent.stop()
        sim.stop()


def decoded(reply, key):
    """The result dictionary that a command reply carries base64-encoded under `key`."""
    return json.loads(base64.urlsafe_b64decode(reply[key]))


# ---- the hostile inputs: each builds its files in `folder` and gives the message to send ----

def link_fan_out(folder):
    # No link leads back onto the way down, yet every level doubles the paths: 2^20 of them.
    for level in range(20):
        nxt = folder / f"l{level + 1}"
        nxt.mkdir()
        for name in ("a", "b"):
            (folder / f"l{level}" if level else folder).joinpath(name).symlink_to(nxt)
    return {"action": "listFiles", "arg": {"path": str(folder)}}


def link_to_root(folder):
    (folder / "top").symlink_to("/")
    return {"action": "listFiles", "arg": {"path": str(folder)}}


def proc_self(folder):
    return {"action": "listFiles", "arg": {"path": "/proc/self"}}


def sparse(path, size=1 << 30):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


def huge_read(folder):
    return {"action": "readFile", "arg": {"path": sparse(folder / "huge.txt")}}


def control_bytes_read(folder):
    # Smaller than a frame, but every byte is written as "\u0001" in the reply: 6 times as large.
    path = folder / "controls.txt"
    path.write_bytes(b"\x01" * (45 << 20))
    return {"action": "readFile", "arg": {"path": str(path)}}


def huge_fetch(folder):
    return {"action": "fetchFile", "path": sparse(folder / "huge.script")}


def huge_script_listing(folder):
    sparse(folder / "suite" / "huge.script")
    (folder / "suite" / "small.script").write_text("put 1\n")
    return {"action": "listLexiq", "path": str(folder / "suite")}


def fifo_save(folder):
    os.mkfifo(folder / "fifo")
    return {"action": "saveFile", "arg": {"path": str(folder / "fifo"), "content": "x"}}


def empty_capture(folder):
    return {"cmd": "GetScreen", "arg": {"path": str(folder)}}


def wide_struct(folder):
    return {"cmd": "execute", "arg": "bigstruct 200000"}


def nul_in_text(folder):
    return {"cmd": "execute", "arg": "answer nulchar"}


# ---- what each answer must be ----

def error_result(reply):
    assert reply is not None and reply["msg"] == ERROR, reply


def error_result_or_listing(reply):
    # Whether the walk passes the entry limit depends on the machine; either way it ends.
    assert reply is not None, "no reply"
    assert reply["msg"] == ERROR or isinstance(reply["msg"], list), reply


def no_reply(reply):
    assert reply is None, reply


def empty_screen(reply):
    assert reply is not None and reply["sutscreen"] == "", reply


def all_members(reply):
    result = decoded(reply, "msg")
    assert list(result)[:3] == ["Output", "m0", "m1"]
    assert len(result) == 200001 and result["m199999"] == 199999


def whole_text(reply):
    assert decoded(reply, "msg")["Output"] == "a\x00b"


LIMIT = "reply would pass the limit of 267386880 bytes"
CASES = [
    # (name, input, tool script run before it, answer check, (level, text) of the log line)
    ("link fan-out", link_fan_out, None, error_result, ("ERROR", "passed 500000 entries")),
    ("link to the root", link_to_root, None, error_result_or_listing, None),
    ("listing /proc/self", proc_self, None, error_result_or_listing, None),
    ("file larger than a frame", huge_read, None, error_result, ("ERROR", "readFile " + LIMIT)),
    ("text that escapes beyond a frame", control_bytes_read, None, error_result,
     ("ERROR", "readFile " + LIMIT + " at file")),
    ("fetching a file larger than a frame", huge_fetch, None, no_reply,
     ("ERROR", "fetchFile " + LIMIT)),
    ("listing a script larger than a frame", huge_script_listing, None, no_reply,
     ("ERROR", "listLexiq " + LIMIT)),
    ("saving into a FIFO", fifo_save, None, error_result, None),
    ("empty screen capture", empty_capture, "screen empty", empty_screen,
     ("WARNI", "No screen captured (0x0); sending an empty screen")),
    ("struct of 200000 members", wide_struct, None, all_members, None),
    ("NUL character reference", nul_in_text, None, whole_text, None),
]
NAMES = [c[0] for c in CASES]
# Under Wine a Linux symbolic link is, to a Windows program, the folder or file it points to (no
# reparse point): the walk cannot know it for a link and walks what it leads to (under Wine the
# reply did not come within the reply wait, and the next cases waited behind it). Links on
# Windows are reparse points and junctions, for a real machine to show.
LINKS_UNSEEN = pytest.mark.skipif(UNDER_WINE, reason="Wine shows a Linux symbolic link to a "
                                  "Windows program as its target, not as a link")
MARKS = {
    "link fan-out": LINKS_UNSEEN,
    "link to the root": LINKS_UNSEEN,
    "saving into a FIFO": posix_only("FIFOs"),
}


@pytest.mark.parametrize("name, make, script, check, logged",
                         [pytest.param(*case, id=case[0], marks=MARKS.get(case[0], ()))
                          for case in CASES])
def test_hostile_input_is_answered_and_the_next_message_served(served, name, make, script, check,
                                                               logged):
    sim, agent, root = served
    folder = root / name.replace(" ", "_").replace("/", "_")
    folder.mkdir()
    log_start = len(agent.text())
    ident = 100 * (NAMES.index(name) + 1)
    if script:
        sim.link.send({"cmd": "execute", "arg": script, "vorlanDriveMsgIdent": ident + 1})
    try:
        message = dict(make(folder), vorlanDriveMsgIdent=ident)
        # A message that fails gets no reply: a short wait shows that; the next message shows
        # that the agent has finished with it.
        check(sim.link.send(message, timeout=5 if check is no_reply else REPLY_WAIT))
    finally:
        if script:
            sim.link.send({"cmd": "execute", "arg": "screen ok", "vorlanDriveMsgIdent": ident + 2})

    # The next messages are served: a file action and a command for the tool.
    small = folder / "small.txt"
    small.write_text("still here\n")
    reply = sim.link.send({"action": "readFile", "arg": {"path": str(small)},
                           "vorlanDriveMsgIdent": ident + 3}, timeout=REPLY_WAIT)
    assert reply["msg"] == {"result": "success", "contents": "still here\n"}
    reply = sim.link.send({"cmd": "execute", "arg": "put alive", "vorlanDriveMsgIdent": ident + 4},
                          timeout=REPLY_WAIT)
    assert decoded(reply, "msg")["Output"] == ">>> put alive\nalive"
    assert agent.proc.poll() is None
    if logged:
        level, text = logged
        lines = agent.text()[log_start:].splitlines()
        assert any(f"[{level}]" in line and text in line for line in lines), text
    if os.path.exists(folder / "fifo"):
        assert os.stat(folder / "fifo").st_mode & 0o170000 == 0o010000  # still the FIFO
